#pragma once

// A small streaming JSON writer for records whose keys have a declared order
// (nlohmann's objects sort their keys) and for unsigned 128-bit integers.
// Compact mode writes no white space; pretty mode writes the two-space layout
// of the history file. Values built in memory (nlohmann::json) are written
// through the same writer so nested reports follow the same layout.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace roomwise {

enum class JsonStyle { compact, pretty };

class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style = JsonStyle::compact) : m_style(style) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(uint64_t n);
    JsonWriter& value(unsigned __int128 n);
    JsonWriter& value(bool b);
    JsonWriter& null();
    JsonWriter& value(const nlohmann::json& v);
    // Inserts already serialised JSON text as one value (compact output only).
    JsonWriter& raw(std::string_view json_text);

    void reserve(size_t bytes) { m_out.reserve(bytes); }
    const std::string& str() const { return m_out; }
    std::string take() { return std::move(m_out); }

private:
    void before_value();
    void newline();

    struct Level {
        bool is_object;
        bool empty = true;
    };
    JsonStyle m_style;
    std::string m_out;
    std::vector<Level> m_levels;
    bool m_after_key = false;
};

// JSON string literal for a text (quotes included); invalid UTF-8 is replaced.
std::string json_quote(std::string_view text);
// Decimal digits of an unsigned 128-bit integer.
std::string u128_to_string(unsigned __int128 n);

} // namespace roomwise
