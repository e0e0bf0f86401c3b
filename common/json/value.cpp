#include "common/json/value.hpp"

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace corvane::common::json {

std::expected<Value, Error> parse(std::string_view text) {
    TextReader reader(text);
    Value value;
    if (auto read = reader.read_value(value); !read)
        return std::unexpected(std::move(read.error()));
    if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
    return value;
}

std::expected<Value, Error> parse(std::span<const std::uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string dump(const Value& value) {
    Writer writer;
    writer.value(value);
    return writer.take_string();
}

}  // namespace corvane::common::json
