// Contribution calculation: a schedule amount less the payments already made.
#include "quota.h"

namespace {

struct Schedule {
    double threshold;
    double amountAtOrBelow;
    double amountAbove;
};

constexpr Schedule scheduleS{40000.0, 2500.0, 1500.0};
constexpr Schedule scheduleOther{75000.0, 4000.0, 2800.0};

double scheduleAmount(double baseAmount, char scheduleLetter)
{
    const Schedule& schedule = scheduleLetter == 'S' ? scheduleS : scheduleOther;
    // Written as <= so that a NaN base, which compares false, gets the second amount.
    return baseAmount <= schedule.threshold ? schedule.amountAtOrBelow : schedule.amountAbove;
}

double sumLeftToRight(const double* payments, int count)
{
    double sum = 0.0;
    for (int index = 0; index < count; ++index) {
        sum += payments[index];
    }
    return sum;
}

}  // namespace

double computeContrib(double baseAmount, char scheduleLetter, const double* payments, int count)
{
    return scheduleAmount(baseAmount, scheduleLetter) - sumLeftToRight(payments, count);
}
