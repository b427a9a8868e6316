/*
 * Writes and reads the request record's line format. Record::Line joins the fields with single
 * spaces and puts " -> " before the reply. ParseRecordLine reads such a line back word by word, so
 * the reply may hold spaces but every argument must be one decimal number. ParseRecords keeps only
 * the lines that parse.
 */
#include "Record.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace sim {

std::string Record::Line() const {
    std::string line = std::to_string(ms) + ' ' + endpoint + ' ' + service + ' ' + op;
    for (unsigned long arg : args) line += ' ' + std::to_string(arg);
    return line + " -> " + reply;
}

namespace {

bool ParseArgument(const std::string& word, unsigned long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(word.c_str(), &end, 10);
    // A valid argument is one whole decimal word: an empty word or one like "12x" makes the record
    // line invalid.
    return errno == 0 && end != word.c_str() && *end == '\0';
}

}  // namespace

bool ParseRecordLine(const std::string& line, Record& record) {
    std::istringstream words(line);
    record = Record{};
    if (!(words >> record.ms >> record.endpoint >> record.service >> record.op)) return false;
    for (std::string word; words >> word;) {
        if (word == "->") {
            std::getline(words, record.reply);
            // Removes the spaces left between "->" and the reply.
            record.reply.erase(0, record.reply.find_first_not_of(' '));
            return true;
        }
        unsigned long value = 0;
        if (!ParseArgument(word, value)) return false;
        record.args.push_back(value);
    }
    return false;  // no reply: a line cut short
}

std::vector<Record> ParseRecords(const std::string& text) {
    std::vector<Record> records;
    std::istringstream lines(text);
    Record record;
    for (std::string line; std::getline(lines, line);) {
        if (ParseRecordLine(line, record)) records.push_back(record);
    }
    return records;
}

}  // namespace sim
