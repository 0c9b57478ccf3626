// Contribution calculation.
#pragma once

// Schedule 'S': 2500.0 when baseAmount <= 40000.0, else 1500.0; any other letter (lower-case 's'
// included): 4000.0 when baseAmount <= 75000.0, else 2800.0; a NaN base gets the second amount.
// Returns that amount minus the payments summed left to right, each partial sum rounded to double.
// A count of 0 or less sums nothing, and payments may then be null. The result is not clamped.
double computeContrib(double baseAmount, char scheduleLetter, const double* payments, int count);
