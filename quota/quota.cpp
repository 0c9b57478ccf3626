// Contribution calculation: a schedule amount less the payments already made.
#include "quota.h"

double computeContrib(double baseAmount, char scheduleLetter, const double* payments, int count)
{
    double sum = 0.0;
    for (int index = 0; index < count; ++index) {
        sum += payments[index];
    }
    // Written as <= so that a NaN base amount, which compares false, gets the second amount.
    double scheduleAmount = 0.0;
    if (scheduleLetter == 'S') {
        scheduleAmount = baseAmount <= 40000.0 ? 2500.0 : 1500.0;
    } else {
        scheduleAmount = baseAmount <= 75000.0 ? 4000.0 : 2800.0;
    }
    return scheduleAmount - sum;
}
