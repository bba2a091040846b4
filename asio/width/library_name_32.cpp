#include "asio_identity.h"
#include "width/width.h"

const char* AsioLibraryFileName() { return kAsioLibrary32; }
