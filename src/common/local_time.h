// A moment of the local clock as the programs print it in file names and reports. Pure.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace cartflash {

struct LocalTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..60
};

namespace local_time_detail {

inline constexpr int kYearDigits = 4;
inline constexpr int kFieldDigits = 2;

// `value` in `width` digits, zeros in front.
inline std::string padded(int value, int width) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%0*d", width, value);
    return text.data();
}

}  // namespace local_time_detail

// "YYYYMMDD-HHMMSS", for file names.
inline std::string compact_time(const LocalTime& time) {
    using local_time_detail::kFieldDigits;
    using local_time_detail::padded;
    return padded(time.year, local_time_detail::kYearDigits) + padded(time.month, kFieldDigits) +
           padded(time.day, kFieldDigits) + "-" + padded(time.hour, kFieldDigits) +
           padded(time.minute, kFieldDigits) + padded(time.second, kFieldDigits);
}

// "YYYY-MM-DD HH:MM:SS", for people.
inline std::string readable_time(const LocalTime& time) {
    using local_time_detail::kFieldDigits;
    using local_time_detail::padded;
    return padded(time.year, local_time_detail::kYearDigits) + "-" +
           padded(time.month, kFieldDigits) + "-" + padded(time.day, kFieldDigits) + " " +
           padded(time.hour, kFieldDigits) + ":" + padded(time.minute, kFieldDigits) + ":" +
           padded(time.second, kFieldDigits);
}

}  // namespace cartflash
