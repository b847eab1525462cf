// The few file and text chores every part of the scanner shares. Errors
// follow one convention across scan/: a function that can fail returns
// false and, when error is not null, says why in one line for the user.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::scan {

// A whole file under its final name or none: written under a temporary
// name in the same folder, flushed to the disk, then renamed over path.
bool WriteFileAtomic(const std::string& path, const std::string& content, std::string* error);
bool ReadWholeFile(const std::string& path, std::string& out);
// Makes the files' contents durable: writeback of all of them is started
// first, then each is waited for, so many small files cost about one wait.
// False, naming the file, at the first that fails.
bool SyncFiles(const std::vector<std::string>& paths, std::string* error);
// Makes a folder's entries (names made, renamed or removed in it) durable.
bool SyncDirectory(const std::string& path, std::string* error);

// Sets *error when error is not null; returns false, so that a failing
// function can end with `return Fail(error, "...")`.
bool Fail(std::string* error, std::string text);

// Removes a file or a folder with all it holds, as far as it can; links are
// removed, never followed. Each folder is listed once, so an entry that
// cannot be removed, or that vanishes meanwhile (on Windows, a file another
// process still holds open stays listed), never holds it up: what is left
// stays for a later run to remove.
void RemoveTree(const std::filesystem::path& path);

// RFC 4180: quoted when it holds a comma, quote or line end.
std::string CsvField(const std::string& s);
// One record of RFC 4180 CSV starting at pos; pos moves past its line end.
// line counts physical lines (a quoted field may span several). Spaces
// before an opening quote are dropped; false on an unclosed quote or text
// after a closing one.
bool NextCsvRecord(std::string_view text, size_t& pos, int& line, std::vector<std::string>& fields,
                   std::string* error);
// Selection tables and scan.log cannot quote: tabs and line ends become spaces.
std::string TsvField(std::string s);

// The last part of a '/' separated path.
std::string BaseName(const std::string& path);

// "%.17g", or "inf", "-inf", "nan" as every system spells them.
std::string Num(double v, const char* fmt = "%.17g");

}  // namespace qv::scan
