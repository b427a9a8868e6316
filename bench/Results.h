// Named groups of numbers, a few texts and the failures of one benchmark
// program, written as JSON for bench/report.py.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bench {

class Results {
public:
    void Set(const std::string& group, const std::string& key, double value) { numbers[group][key] = value; }
    void Text(const std::string& key, const std::string& value) { texts[key] = value; }
    // n, p25, p50, p75, p99, max and mean of `samples` under `group`.
    void Summary(const std::string& group, const std::vector<double>& samples);
    // Records a failure and says so on standard error.
    void Failure(const std::string& what);
    bool Failed() const { return !failures.empty(); }
    std::string Json() const;
    // Writes Json() to `path`; false (and says so) when it cannot.
    bool Write(const std::string& path) const;

private:
    std::map<std::string, std::map<std::string, double>> numbers;
    std::map<std::string, std::string> texts;
    std::vector<std::string> failures;
};

}  // namespace bench
