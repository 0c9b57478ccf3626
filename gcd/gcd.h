// Greatest common divisor of two 32-bit integers.
#pragma once

// The greatest common divisor of |a| and |b|, any signs, by euclidGCD on the two magnitudes: 0
// and n give |n|, equal arguments give their magnitude, two zeros give 0. INT_MIN is accepted:
// with 6 it gives 2; where the answer is 2^31, which no int holds (INT_MIN with INT_MIN or with
// 0), it returns INT_MIN.
int computeGCD(int a, int b);

// The remainder loop: for non-negative a and b, their greatest common divisor (the non-zero one
// when the other is 0; 0 when both are 0). A negative argument, outside its domain, gives -1 at
// once, since the loop might not end on it.
int euclidGCD(int a, int b);
