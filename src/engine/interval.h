// Range rules on intervals, used by BasicExpression::Interval and exported for
// outside callers.  Unbounded ends are reported as -1e10 and 1e10
// (ZelInfinity).  Implemented in interval.cpp.
#ifndef ZEL_ENGINE_INTERVAL_H
#define ZEL_ENGINE_INTERVAL_H

namespace zel {

double argmin(double a, double b, double c, double d);
double argmax(double a, double b, double c, double d);
// Range of x*y, x/y, x^e (constant e) and x^y for x in [a, b], y in [c, d].
void bilinearprodmkrange(double a, double b, double c, double d, double* lo, double* hi);
void fractionmkrange(double a, double b, double c, double d, double* lo, double* hi);
void constpowermkrange(double a, double b, double e, double* lo, double* hi);
void powermkrange(double a, double b, double c, double d, double* lo, double* hi);

}  // namespace zel

#endif  // ZEL_ENGINE_INTERVAL_H
