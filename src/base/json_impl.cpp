// Boost.JSON is compiled here from its sources, the same way on every platform, instead of
// linking a prebuilt library (there is none for the Windows build).
#include <boost/json/src.hpp>
