#include "station.h"

namespace Production
{

Station::Station(const StationSettings &settings, StationFrontEnd &frontEnd)
    : settings(settings), front(frontEnd)
{
}

int Station::run()
{
    return 1;
}

} // namespace Production
