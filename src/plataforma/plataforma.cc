#include "plataforma/plataforma.h"
