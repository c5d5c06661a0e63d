// The compact JSON writers every record of the application is written with.
//
// Each appends to a byte buffer that the caller owns and cannot fail. The
// output is what the front end reads by key, what the catalog index stores as
// table values and what the manifest files hold, so its form is fixed:
// - texts: `"` and `\` get a backslash; backspace, form feed, line feed,
//   carriage return and tab become \b \f \n \r \t; every other byte below 0x20
//   becomes \u00 and two lower-case hex digits; everything else is written as
//   its UTF-8 bytes. Bytes that are not well-formed UTF-8 (a file name on Linux
//   may hold any bytes) never reach the output: each maximal ill-formed subpart
//   becomes U+FFFD, the replacement character, as lossy conversions do.
// - integers: plain decimal, a minus sign only for negative values.
// - 64-bit floats: the shortest decimal text that reads back to the same bits;
//   plain notation for magnitudes from 1e-5 up to below 1e16 with ".0" on
//   integral values (128.0, 0.00001), exponent notation otherwise (1e16,
//   1.5e-7, -2.5e300: no "+" and no leading zeros in the exponent); NaN and
//   the infinities as null.
//
// Stateless; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace selvras::json {

using u128 = unsigned __int128;

void write_null(std::string& out);
void write_bool(std::string& out, bool value);
void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);
void write_u128(std::string& out, u128 value);
// Up to 39 digits.
void write_f64(std::string& out, double value);

// The float text of a finite value, as write_f64 writes it; "NaN", "inf" and
// "-inf" for the rest (error messages describe values with it).
void write_float_text(std::string& out, double value);
std::string float_text(double value);
std::string u128_text(u128 value);

}  // namespace selvras::json
