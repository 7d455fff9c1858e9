// Process and elapsed time measurement for reports.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/times.h>

class Timer {
public:
    Timer() { Reset(); }

    // Takes the current process times and clock as the new starting point.
    void Reset();

    // Elapsed seconds since the last reset.
    double GetTime() const;

    // Prints "Timer for NAME is user: U sys: S real R\n" (to standard output
    // when out is null) and resets unless keep is non-zero.
    void Report(const char *name, FILE *out, int keep);

    // Writes the same line into buffer (at most size bytes, always
    // NUL-terminated when size > 0) and resets unless keep is non-zero.
    // Returns the length the full line has, as snprintf does.
    int Report(const char *name, char *buffer, size_t size, int keep);

private:
    void measure(double *user, double *sys, double *real) const;

    struct tms start_ {};
    clock_t clock_ = 0;
};

extern "C" {
Timer *Timer_Create(void);
void Timer_Destroy(Timer *t);
void Timer_Reset(Timer *t);
void Timer_Report(Timer *t, const char *name, FILE *out, int keep);
double Timer_GetTime(Timer *t);
}
