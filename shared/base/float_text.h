// Text forms of floating-point numbers shared by the formatter and the JSON
// writer. Every form starts from the shortest decimal digits that read back
// as the same value, laid out as follows:
//   'e': d.ddde+XX (at least two exponent digits, "1e+06", "1.5e-07");
//   'f': plain positional notation, never an exponent ("1500000", "0.0001");
//   'g': 'e' when the decimal exponent is below -4 or at least 6, else 'f'
//        (the default text form of a number: "1e+06", "123456", "0.0001").
// Infinities give "+Inf"/"-Inf", NaN gives "NaN". Negative zero keeps its
// sign ("-0"). `single` selects the shortest digits of the 32-bit value.
// Pure functions, thread-safe.
#pragma once

#include <string>

namespace vyr::base {

std::string ShortestFloatText(double value, char form, bool single = false);

// The fixed form with exactly `precision` digits after the point, rounded
// correctly from the exact binary value ("%.2f" of 2.675 is "2.67").
std::string FixedFloatText(double value, int precision);

}  // namespace vyr::base
