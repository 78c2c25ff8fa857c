// The fixed-answer components live in their header; this unit keeps the header compiling on its own.
#include "qel_wrenfold_runtime/client/fixed_components.h"
