#include "config/Config.h"

int main(int, char**)
{
    agent::loadConfigOrExit();
    return 0;
}
