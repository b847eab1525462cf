#include "scan/journal/Record.h"

#include <charconv>
#include <system_error>

#include "scan/core/Files.h"

namespace qv::scan {

std::string ShownField(std::string_view text) {
    constexpr size_t kMost = 40;
    std::string out;
    for (const char c : text.substr(0, kMost)) {
        const auto u = static_cast<unsigned char>(c);
        out += u < 0x20 || u == 0x7f ? '?' : c;
    }
    if (text.size() > kMost) out += "...";
    return out;
}

namespace {

constexpr std::string_view kEndLine = "end";

// All of s as one number, with no space, '+' or text around it; out is
// left as it was when it is not.
template <typename T>
bool ParseWhole(std::string_view s, T& out, std::errc& ec) {
    const char* end = s.data() + s.size();
    T v{};
    const auto r = std::from_chars(s.data(), end, v);
    ec = r.ec;
    if (r.ec != std::errc() || r.ptr != end) return false;
    out = v;
    return true;
}

}  // namespace

std::string EscapeField(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

bool UnescapeField(std::string_view s, std::string& out, std::string* error) {
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) return Fail(error, "a backslash at the end of a field");
        switch (s[i]) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: return Fail(error, "unknown escape \\" + ShownField(s.substr(i, 1)));
        }
    }
    return true;
}

RecordWriter::RecordWriter(std::string_view header) {
    if (!header.empty()) {
        text_ = header;
        text_ += '\n';
    }
}

RecordWriter& RecordWriter::Line(std::string_view key) {
    if (open_) text_ += '\n';
    text_ += key;
    open_ = true;
    return *this;
}

RecordWriter& RecordWriter::Field(std::string_view raw) {
    text_ += '\t';
    text_ += raw;
    return *this;
}

RecordWriter& RecordWriter::Text(std::string_view field) { return Field(EscapeField(field)); }
RecordWriter& RecordWriter::Int(int64_t v) { return Field(std::to_string(v)); }
RecordWriter& RecordWriter::Unsigned(uint64_t v) { return Field(std::to_string(v)); }
RecordWriter& RecordWriter::Real(double v) { return Field(Num(v)); }

RecordWriter& RecordWriter::Identity(const FileIdentity& f) {
    return Unsigned(f.size).Int(f.mtimeNs).Unsigned(f.device).Unsigned(f.inode).Text(f.hash);
}

std::string RecordWriter::Finish() {
    if (open_) text_ += '\n';
    open_ = false;
    text_ += kEndLine;
    text_ += '\n';
    return std::move(text_);
}

bool RecordLine::Bad(std::string* error, const std::string& why) const {
    return Fail(error, "line " + std::to_string(number) + " (" + ShownField(key) + "): " + why);
}

bool RecordLine::FieldCount(std::initializer_list<size_t> allowed, std::string* error) const {
    for (const size_t n : allowed) {
        if (fields.size() == n) return true;
    }
    return Bad(error, std::to_string(fields.size()) + " field(s)");
}

bool RecordLine::Text(size_t i, std::string& out, std::string* error) const {
    if (i >= fields.size()) return Missing(i, error);
    std::string why;
    return UnescapeField(fields[i], out, &why) || Bad(error, why);
}

bool RecordLine::Int(size_t i, int64_t& out, std::string* error, int64_t lo, int64_t hi) const {
    if (i >= fields.size()) return Missing(i, error);
    std::errc ec{};
    int64_t v = 0;
    if (!ParseWhole(fields[i], v, ec)) return NotNumber(i, ec, "a whole number", error);
    if (v < lo || v > hi) return NotNumber(i, std::errc::result_out_of_range, "", error);
    out = v;
    return true;
}

bool RecordLine::Unsigned(size_t i, uint64_t& out, std::string* error) const {
    if (i >= fields.size()) return Missing(i, error);
    std::errc ec{};
    return ParseWhole(fields[i], out, ec) || NotNumber(i, ec, "a count", error);
}

bool RecordLine::Real(size_t i, double& out, std::string* error) const {
    if (i >= fields.size()) return Missing(i, error);
    std::errc ec{};
    return ParseWhole(fields[i], out, ec) || NotNumber(i, ec, "a number", error);
}

bool RecordLine::Missing(size_t i, std::string* error) const {
    return Bad(error, "field " + std::to_string(i + 1) + " missing");
}

bool RecordLine::NotNumber(size_t i, std::errc ec, const char* what, std::string* error) const {
    std::string why = ec == std::errc::result_out_of_range ? "number out of range" : std::string("not ") + what;
    why.append(": \"").append(ShownField(fields[i])).append("\"");
    return Bad(error, why);
}

bool RecordLine::Identity(size_t i, FileIdentity& out, std::string* error) const {
    FileIdentity f;
    if (!Unsigned(i, f.size, error) || !Int(i + 1, f.mtimeNs, error) || !Unsigned(i + 2, f.device, error) ||
        !Unsigned(i + 3, f.inode, error) || !Text(i + 4, f.hash, error)) {
        return false;
    }
    out = std::move(f);
    return true;
}

bool SplitRecord(std::string_view text, std::string_view header, std::vector<RecordLine>& lines, std::string* error) {
    lines.clear();
    if (text.empty()) return Fail(error, "empty");
    size_t pos = 0;
    size_t number = 0;
    // The next whole line; false when none is left, or only part of one.
    auto next = [&](std::string_view& line) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) return false;
        line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++number;
        return true;
    };
    std::string_view line;
    if (!header.empty()) {
        if (!next(line)) return Fail(error, "cut short in line 1");
        if (line != header) return Fail(error, "line 1 is not \"" + std::string(header) + "\"");
    }
    while (next(line)) {
        if (line == kEndLine) {
            if (pos != text.size()) return Fail(error, "text after the end line (line " + std::to_string(number) + ")");
            return true;
        }
        RecordLine& l = lines.emplace_back();
        l.number = number;
        const size_t tab = line.find('\t');
        l.key = line.substr(0, tab);
        std::string_view rest = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
        for (;;) {
            const size_t t = rest.find('\t');
            l.fields.push_back(rest.substr(0, t));
            if (t == std::string_view::npos) break;
            rest.remove_prefix(t + 1);
        }
    }
    if (pos < text.size()) return Fail(error, "cut short in line " + std::to_string(number + 1));
    return Fail(error, "cut short after line " + std::to_string(number) + ": no end line");
}

namespace {
constexpr std::string_view kZoneKey = "timezone=";
constexpr std::string_view kChannelKey = " channel=";
constexpr std::string_view kStampsKey = " timestamps=";
}  // namespace

std::string OptionsText(const ResultOptions& o) {
    return std::string(kZoneKey) + o.timeZone + std::string(kChannelKey) + std::to_string(o.channel) +
           std::string(kStampsKey) + (o.timestamps ? "on" : "off");
}

bool ParseOptions(std::string_view text, ResultOptions& out, std::string* error) {
    const std::string bad = "options not in this version's form: \"" + ShownField(text) + "\"";
    // The zone is all before the last " channel=": whatever it holds, the
    // text of any options reads back.
    const size_t channel = text.rfind(kChannelKey);
    if (!text.starts_with(kZoneKey) || channel == std::string_view::npos || channel < kZoneKey.size()) {
        return Fail(error, bad);
    }
    const size_t stamps = text.find(kStampsKey, channel);
    if (stamps == std::string_view::npos) return Fail(error, bad);
    ResultOptions o;
    o.timeZone = text.substr(kZoneKey.size(), channel - kZoneKey.size());
    std::errc ec{};
    const size_t digits = channel + kChannelKey.size();
    if (!ParseWhole(text.substr(digits, stamps - digits), o.channel, ec)) return Fail(error, bad);
    o.timestamps = text.substr(stamps + kStampsKey.size()) == "on";
    // Only its own spelling ("channel=01" or "timestamps=yes" is not it), so
    // that the same options always have the same text.
    if (OptionsText(o) != text) return Fail(error, bad);
    out = std::move(o);
    return true;
}

}  // namespace qv::scan
