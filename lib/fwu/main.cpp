// Entry point of the one executable behind every program of the system.
#include "fwu/fwdir.h"
#include "fwutil/fwmain.h"

int main(int argc, char **argv)
{
    fw_initdir(&argc, argv);
    return cmain(argc, argv);
}
