// Boost.URL compiled into this package (its header-only mode), so no separate library is needed.
#include <boost/url/src.hpp>
