#pragma once
// An exact rational number of two signed 64-bit integers, used for the
// resampler's output position so that no rounding error builds up however long
// a stream runs.

#include <cstdint>

struct rational {
    std::int64_t num = 0;
    std::int64_t den = 1;

    rational() = default;
    rational(std::int64_t whole) : num(whole), den(1) {}  // NOLINT: a whole number is a rational
    rational(std::int64_t n, std::int64_t d) : num(n), den(d) {}

    // Divides by a whole number (multiplies the denominator).
    rational operator/(std::int64_t d) const { return rational(num, den * d); }

    // With equal denominators the numerators are added; otherwise both are
    // first brought to the product of the two denominators.
    rational operator+(const rational &o) const {
        if (den == o.den) return rational(num + o.num, den);
        return rational(num * o.den + o.num * den, den * o.den);
    }
    rational &operator+=(const rational &o) { return *this = *this + o; }

    rational operator-(std::int64_t whole) const { return rational(num - whole * den, den); }
    rational &operator-=(std::int64_t whole) { return *this = *this - whole; }

    // Numerator divided by denominator (64-bit integer division).
    std::int64_t whole() const { return num / den; }
    double toDouble() const { return static_cast<double>(num) / static_cast<double>(den); }
};
