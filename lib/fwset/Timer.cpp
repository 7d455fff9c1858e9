/*
 * Measures user, system and elapsed time from a start point that Reset records as process times
 * plus a clock tick count, and converts tick differences to seconds. The C wrappers check for
 * null.
 */
#include "fwset/Timer.h"

#include <new>
#include <unistd.h>

// Cached on first call. Falls back to 100 ticks per second when sysconf reports no positive rate.
static double ticks_per_second()
{
    static const double tps = [] {
        long v = sysconf(_SC_CLK_TCK);
        return v > 0 ? static_cast<double>(v) : 100.0;
    }();
    return tps;
}

void Timer::Reset()
{
    clock_ = times(&start_);
}

// Each figure is a tick difference from what Reset stored, divided by the rate; e.g. 250 ticks at
// 100 per second gives 2.5 seconds.
void Timer::measure(double *user, double *sys, double *real) const
{
    struct tms now {};
    clock_t c = times(&now);
    double tps = ticks_per_second();
    *user = static_cast<double>(now.tms_utime - start_.tms_utime) / tps;
    *sys = static_cast<double>(now.tms_stime - start_.tms_stime) / tps;
    *real = static_cast<double>(c - clock_) / tps;
}

double Timer::GetTime() const
{
    double u, s, r;
    measure(&u, &s, &r);
    return r;
}

void Timer::Report(const char *name, FILE *out, int keep)
{
    double u, s, r;
    measure(&u, &s, &r);
    fprintf(out ? out : stdout, "Timer for %s is user: %f sys: %f real %f\n", name ? name : "", u, s, r);
    if (!keep)
        Reset();
}

int Timer::Report(const char *name, char *buffer, size_t size, int keep)
{
    double u, s, r;
    measure(&u, &s, &r);
    // A null buffer forces size 0, so snprintf writes nothing and only returns the needed length.
    int n = snprintf(buffer, buffer ? size : 0, "Timer for %s is user: %f sys: %f real %f\n",
                     name ? name : "", u, s, r);
    if (!keep)
        Reset();
    return n;
}

Timer *Timer_Create(void)
{
    // nothrow yields null on allocation failure, which the wrappers below tolerate.
    return new (std::nothrow) Timer();
}

void Timer_Destroy(Timer *t)
{
    delete t;
}

void Timer_Reset(Timer *t)
{
    if (t)
        t->Reset();
}

void Timer_Report(Timer *t, const char *name, FILE *out, int keep)
{
    if (t)
        t->Report(name, out, keep);
}

double Timer_GetTime(Timer *t)
{
    return t ? t->GetTime() : 0.0;
}
