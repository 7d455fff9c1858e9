/*
 * Gives each callback an id, runs it under a busy mark, and supplies the list destructor and the
 * parent-activating notifier.
 */
#include "fwset/fwcallback.h"

#include <climits>

#include "fwset/fwset.h"

static int next_callback_id = 1;

fwcallback::fwcallback(void (*fn)(void *), void *arg) : function(fn), argument(arg)
{
    id = next_callback_id;
    // After INT_MAX the counter restarts at 1, so ids stay positive.
    next_callback_id = next_callback_id == INT_MAX ? 1 : next_callback_id + 1;
}

int fwcallback::call()
{
    if (!function)
        return -1;
    busy = 1;
    function(argument);
    busy = 0;
    return 0;
}

void destr_callback(void *cb) { delete static_cast<fwcallback *>(cb); }

void fws_notify(void *set) { static_cast<fwset *>(set)->activate(); }
