// Boost.URL's compiled part, for the whole program: this is the one translation
// unit that includes it. Other libraries use Boost.URL's headers and link nvr_http.
#include <boost/url/src.hpp>
