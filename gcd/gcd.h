// Greatest common divisor of two 32-bit integers.
#pragma once

// The greatest common divisor of |a| and |b|, any signs: 0 and n give |n|, equal arguments give
// their magnitude, two zeros give 0. INT_MIN is accepted: with 6 it gives 2; where the answer is
// 2^31, which no int holds (INT_MIN with INT_MIN or with 0), it returns INT_MIN.
int computeGCD(int a, int b);
