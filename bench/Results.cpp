/*
 * Collects one program's numbers, texts and failures and writes them as JSON: texts under env,
 * failures as an array and each number group under figures. Its std::map members keep the keys
 * sorted, so the output order does not depend on the order of the calls.
 */
#include "Results.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "BenchSupport.h"

namespace bench {

namespace {

// Escapes quotes and backslashes and drops control characters, so each value is a one-line JSON
// string.
std::string Escape(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '"' || c == '\\') escaped += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        escaped += c;
    }
    return escaped;
}

}  // namespace

void Results::Summary(const std::string& group, const std::vector<double>& samples) {
    const bench::Summary s = Summarize(samples);
    Set(group, "n", static_cast<double>(s.count));
    Set(group, "p25", s.p25);
    Set(group, "p50", s.p50);
    Set(group, "p75", s.p75);
    Set(group, "p99", s.p99);
    Set(group, "max", s.max);
    Set(group, "mean", s.mean);
}

void Results::Failure(const std::string& what) {
    std::cerr << "bench: " << what << std::endl;
    failures.push_back(what);
}

std::string Results::Json() const {
    std::ostringstream out;
    // Keeps ten significant digits instead of the stream's default of six.
    out.precision(10);
    out << "{\n  \"env\": {";
    // The separator is empty before the first item and a comma after it, so there is never a
    // trailing comma.
    const char* separator = "";
    for (const auto& entry : texts) {
        out << separator << "\n    \"" << entry.first << "\": \"" << Escape(entry.second) << "\"";
        separator = ",";
    }
    out << "\n  },\n  \"failures\": [";
    separator = "";
    for (const auto& failure : failures) {
        out << separator << "\n    \"" << Escape(failure) << "\"";
        separator = ",";
    }
    out << "\n  ],\n  \"figures\": {";
    separator = "";
    for (const auto& group : numbers) {
        out << separator << "\n    \"" << group.first << "\": {";
        const char* inner = "";
        for (const auto& entry : group.second) {
            out << inner << "\"" << entry.first << "\": " << entry.second;
            inner = ", ";
        }
        out << "}";
        separator = ",";
    }
    out << "\n  }\n}\n";
    return out.str();
}

bool Results::Write(const std::string& path) const {
    std::ofstream out(path);
    out << Json();
    out.flush();
    // The stream state reflects a failed open as well as a failed write or flush.
    if (out) return true;
    std::cerr << "bench: cannot write " << path << std::endl;
    return false;
}

}  // namespace bench
