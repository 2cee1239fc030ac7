#include "plataforma/carpetas.h"
