#include "instalar/progreso.h"
