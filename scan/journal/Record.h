// The one text form the scan's records take when they leave the process: a
// result file, and a worker's task. A record is a header line, then lines
// of a key and its tab-separated fields, then "end":
//
//   quelvarn5-scan result 1
//   recording\tin/a.wav
//   file\t44144\t1700000000123456789\t2049\t131\t0123456789abcdef
//   end
//
// A field escapes the backslash, tab, line feed and carriage return
// ("\\", "\t", "\n", "\r"), so that any text stays in its field; numbers
// are spelled so that they read back to the same value, bit for bit. A key
// alone on its line has one empty field.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "scan/core/Result.h"

namespace qv::scan {

std::string EscapeField(std::string_view text);
// False, saying why, on an escape that EscapeField does not make (a
// backslash before another letter, or at the end).
bool UnescapeField(std::string_view field, std::string& out, std::string* error);

// A field or key as a message shows it: control bytes as '?', a long one cut.
std::string ShownField(std::string_view text);

// Builds a record line by line.
class RecordWriter {
public:
    // An empty header: the record has no header line.
    explicit RecordWriter(std::string_view header);

    // Ends the line before, if any, and starts one with this key.
    RecordWriter& Line(std::string_view key);
    RecordWriter& Text(std::string_view field);  // escaped
    RecordWriter& Int(int64_t v);
    RecordWriter& Unsigned(uint64_t v);
    RecordWriter& Real(double v);  // "%.17g", or "nan", "inf", "-inf"
    // Its five fields: size, modification time, device, inode, hash.
    RecordWriter& Identity(const FileIdentity& file);

    // The record: its last line ended, and the end line after it.
    std::string Finish();

private:
    RecordWriter& Field(std::string_view raw);

    std::string text_;
    bool open_ = false;
};

// One line of a record, as it stands in the text the record was read from.
class RecordLine {
public:
    size_t number = 0;                     // in the text, from 1
    std::string_view key;
    std::vector<std::string_view> fields;  // after the key, still escaped; at least one

    // Field i (from 0) read into out; false, with "line N (key): why", when
    // it is missing or not what it must be. Numbers are decimal, with no
    // space or '+' before them, and in the range given.
    bool Text(size_t i, std::string& out, std::string* error) const;
    bool Int(size_t i, int64_t& out, std::string* error, int64_t lo = std::numeric_limits<int64_t>::min(),
             int64_t hi = std::numeric_limits<int64_t>::max()) const;
    bool Unsigned(size_t i, uint64_t& out, std::string* error) const;
    bool Real(size_t i, double& out, std::string* error) const;  // also "nan", "inf", "-inf"
    bool Identity(size_t i, FileIdentity& out, std::string* error) const;  // fields i .. i+4
    // False, saying so, unless the line has one of these numbers of fields.
    bool FieldCount(std::initializer_list<size_t> allowed, std::string* error) const;
    // "line N (key): why", as the readers above say it.
    bool Bad(std::string* error, const std::string& why) const;

private:
    bool Missing(size_t i, std::string* error) const;
    bool NotNumber(size_t i, std::errc ec, const char* what, std::string* error) const;
};

// The lines between the header (when one is given) and the end line of the
// record in text; the views point into text. False, saying why, when the
// header is not the one given, a line is not ended, the end line is
// missing, or anything follows it.
bool SplitRecord(std::string_view text, std::string_view header, std::vector<RecordLine>& lines, std::string* error);

// The options' text, as a result file keeps them:
// "timezone=Europe/Berlin channel=0 timestamps=on".
std::string OptionsText(const ResultOptions& options);
// False, saying why, for any text that OptionsText does not make.
bool ParseOptions(std::string_view text, ResultOptions& out, std::string* error);

}  // namespace qv::scan
