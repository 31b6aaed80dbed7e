// The crypto layer's process-wide FIPS generator, as the binding sees it.
// Private to libtarrowby.
#pragma once

// Releases the FIPS generator, if one was made, while libzbcl is still
// loaded; the next Zbc::getRand makes a new one. Zbcl::destroy calls it
// first, so a generator never outlives the library that holds it.
void ZbcReleaseFipsGenerator();
