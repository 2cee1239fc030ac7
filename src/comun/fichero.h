// The file layer that every module writing or reading its own files uses
// below the standard library, in rooms of its own: failures and their texts
// (fallo), descriptors and the single steps on an entry of an open folder
// (descriptor), bounded reads of regular files (lectura), folders opened
// below a folder without following links, their listing, a lock file and a
// walk along sorted paths (carpetas), walks of a whole tree, its flush and
// its removal (arbol), checked copies, links, renames, exchanges and modes
// (colocar), what the system tells of an entry without opening it (ficha),
// and the durable replace of a whole file (reemplazar), also written piece
// by piece (escritura). Every call that can fail gives a result that must be
// used (the build stops otherwise): a `FalloDeDisco`, or a result that holds
// one; where dropping one is right, the call site says why next to its
// `(void)`.
#pragma once

#include "comun/fichero/arbol.h"
#include "comun/fichero/carpetas.h"
#include "comun/fichero/colocar.h"
#include "comun/fichero/descriptor.h"
#include "comun/fichero/escritura.h"
#include "comun/fichero/fallo.h"
#include "comun/fichero/ficha.h"
#include "comun/fichero/lectura.h"
#include "comun/fichero/reemplazar.h"
