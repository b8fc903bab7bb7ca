#include "roomwise/json_writer.h"

#include "relocate-core/paths.h"

#include <cassert>
#include <charconv>
#include <limits>

namespace roomwise {

namespace {
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Writes `text` quoted and escaped; its bytes must be valid UTF-8. With
// `check_utf8`, the text is tested on the way instead: at its first
// non-ASCII byte the rest is checked once (the bytes before are ASCII), and
// an invalid text leaves `out` as it was and returns false.
bool append_quoted(std::string& out, std::string_view text, bool check_utf8 = false)
{
    const size_t start = out.size();
    out += '"';
    size_t run = 0; // start of the pending run of characters written as they are
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (check_utf8) {
                if (!relocate::is_valid_utf8(text.substr(i))) {
                    out.resize(start);
                    return false;
                }
                check_utf8 = false;
            }
            continue;
        }
        if (!needs_escape(c))
            continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        }
    }
    out.append(text.substr(run));
    out += '"';
    return true;
}

// Quotes a text, replacing invalid UTF-8 first.
void append_text(std::string& out, std::string_view text)
{
    if (!append_quoted(out, text, true))
        append_quoted(out, relocate::display_text(text));
}
} // namespace

std::string json_quote(std::string_view text)
{
    // Escapes what JSON requires and writes every other character as UTF-8;
    // the snapshot quotes thousands of paths a second, so this stays a plain
    // loop. Invalid UTF-8 is replaced first.
    std::string out;
    out.reserve(text.size() + 2);
    append_text(out, text);
    return out;
}

std::string u128_to_string(unsigned __int128 n)
{
    if (n <= std::numeric_limits<uint64_t>::max())
        return std::to_string(static_cast<uint64_t>(n));
    char buf[40];
    int i = 40;
    while (n > 0) {
        buf[--i] = static_cast<char>('0' + static_cast<int>(n % 10));
        n /= 10;
    }
    return std::string(buf + i, buf + 40);
}

void JsonWriter::newline()
{
    m_out += '\n';
    m_out.append(m_levels.size() * 2, ' ');
}

void JsonWriter::before_value()
{
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_levels.empty())
        return;
    Level& level = m_levels.back();
    assert(!level.is_object && "BUG: object member written without a key");
    if (!level.empty)
        m_out += ',';
    level.empty = false;
    if (m_style == JsonStyle::pretty)
        newline();
}

JsonWriter& JsonWriter::key(std::string_view name)
{
    assert(!m_levels.empty() && m_levels.back().is_object && "BUG: key outside an object");
    Level& level = m_levels.back();
    if (!level.empty)
        m_out += ',';
    level.empty = false;
    if (m_style == JsonStyle::pretty)
        newline();
    append_quoted(m_out, name);
    m_out += m_style == JsonStyle::pretty ? ": " : ":";
    m_after_key = true;
    return *this;
}

JsonWriter& JsonWriter::begin_object()
{
    before_value();
    m_out += '{';
    m_levels.push_back({true});
    return *this;
}

JsonWriter& JsonWriter::end_object()
{
    bool empty = m_levels.back().empty;
    m_levels.pop_back();
    if (m_style == JsonStyle::pretty && !empty)
        newline();
    m_out += '}';
    return *this;
}

JsonWriter& JsonWriter::begin_array()
{
    before_value();
    m_out += '[';
    m_levels.push_back({false});
    return *this;
}

JsonWriter& JsonWriter::end_array()
{
    bool empty = m_levels.back().empty;
    m_levels.pop_back();
    if (m_style == JsonStyle::pretty && !empty)
        newline();
    m_out += ']';
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text)
{
    before_value();
    append_text(m_out, text);
    return *this;
}

JsonWriter& JsonWriter::value(uint64_t n)
{
    before_value();
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    m_out.append(digits, end);
    return *this;
}

JsonWriter& JsonWriter::value(unsigned __int128 n)
{
    before_value();
    m_out += u128_to_string(n);
    return *this;
}

JsonWriter& JsonWriter::value(bool b)
{
    before_value();
    m_out += b ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null()
{
    before_value();
    m_out += "null";
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json_text)
{
    before_value();
    m_out.append(json_text);
    return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& v)
{
    // Walks the value with an explicit stack: a hand-edited history file may
    // nest deeply, and the writer must not recurse once per level.
    struct Frame {
        const nlohmann::json* node;
        nlohmann::json::const_iterator it;
    };
    auto scalar = [&](const nlohmann::json& s) {
        if (s.is_string())
            return void(value(s.get_ref<const std::string&>()));
        if (s.is_number_unsigned())
            return void(value(s.get<uint64_t>()));
        before_value();
        m_out += s.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    auto open = [&](const nlohmann::json& node, std::vector<Frame>& stack) {
        if (node.is_object()) {
            begin_object();
            stack.push_back({&node, node.cbegin()});
        } else if (node.is_array()) {
            begin_array();
            stack.push_back({&node, node.cbegin()});
        } else {
            scalar(node);
        }
    };
    std::vector<Frame> stack;
    open(v, stack);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.it == top.node->cend()) {
            bool is_object = top.node->is_object();
            stack.pop_back();
            if (is_object)
                end_object();
            else
                end_array();
            continue;
        }
        auto it = top.it++;
        if (top.node->is_object())
            key(it.key());
        open(*it, stack);
    }
    return *this;
}

} // namespace roomwise
