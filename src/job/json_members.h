// A JSON object's members read as the records of our own files take them
// (the scanner's cache and answers, tarvo_wrap's descriptions): a member
// that is missing or of another type reads as the value given for it.
// Header only, on RapidJSON (its includes are the caller's).
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <type_traits>
#include <utility>

namespace tarvo::json {

inline std::string textOf(const rapidjson::Value& object, const char* key)
{
    const auto member = object.FindMember(key);
    if (member == object.MemberEnd() || !member->value.IsString())
        return {};
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

// A number; an integer that the type cannot hold (or that is no integer)
// reads as 0.
template <typename Number>
Number numberOf(const rapidjson::Value& object, const char* key)
{
    const auto member = object.FindMember(key);
    if (member == object.MemberEnd() || !member->value.IsNumber())
        return Number{};
    if constexpr (std::is_floating_point_v<Number>) {
        return static_cast<Number>(member->value.GetDouble());
    } else {
        if (!member->value.IsInt64())
            return Number{};
        const std::int64_t value = member->value.GetInt64();
        return std::in_range<Number>(value) ? static_cast<Number>(value) : Number{};
    }
}

inline bool flagOf(const rapidjson::Value& object, const char* key, bool otherwise = false)
{
    const auto member = object.FindMember(key);
    return member != object.MemberEnd() && member->value.IsBool() ? member->value.GetBool() : otherwise;
}

}  // namespace tarvo::json
