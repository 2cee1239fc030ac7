// The file work of one object, run by its series of pool tasks: entering its
// folders, the scan of the partial file, opening it, writing and hashing each
// buffer in order, the last write, the flush to the disk and the close, and
// the rename into place. Every entry is reached through the folders the job
// entered without following links.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "instalar/detalle/descarga_trabajo.h"
#include "comun/fichero.h"
#include "comun/texto.h"
#include "instalar/colocar.h"

namespace tovira::instalar::detalle {

namespace {

constexpr std::size_t pieza_de_lectura = 1024 * 1024;

std::span<const std::uint8_t> bytes_de(const char* datos, std::size_t largo) {
  return {reinterpret_cast<const std::uint8_t*>(datos), largo};
}

}  // namespace

int CarpetaDeParciales::abrir(int& error) {
  std::lock_guard<std::mutex> cerrado(cerrojo_);
  if (fd_.get() < 0) {
    // The partial files' folder is the program's own: whatever stands in its
    // place goes, so that no leftover blocks every later run.
    Apertura carpeta = abrir_carpeta_propia(destino_, std::string(carpeta_de_parciales));
    error = carpeta.error();
    if (carpeta) fd_ = std::move(carpeta).tomar();
  }
  return fd_.get();
}

std::optional<std::string> TrabajoDeBajada::disco_carpeta(bool parciales) {
  const std::filesystem::path ruta = parciales ? parcial_.parent_path() : destino_.parent_path();
  const auto no_se_puede = [&](int error) {
    return texto_no_se_puede_crear(texto_de_ruta(ruta), texto_de_errno(error));
  };
  if (parciales) {
    int error = 0;
    disco_.parciales = entorno_.parciales->abrir(error);
    return disco_.parciales >= 0 ? std::nullopt : std::optional(no_se_puede(error));
  }
  // The destination folder itself is held by the call: it is never reached
  // again by its path. A parent of one component is entered from it at once.
  const bool un_paso = std::distance(padre_relativo_.begin(), padre_relativo_.end()) == 1;
  Apertura carpeta = un_paso ? abrir_subcarpeta(bajada_.carpeta.fd, padre_relativo_.string(), SiFalta::crear,
                                                opciones().enlaces)
                             : abrir_debajo(bajada_.carpeta.fd, padre_relativo_, SiFalta::crear, opciones().enlaces);
  if (!carpeta) return no_se_puede(carpeta.error());
  disco_.padre = std::move(carpeta).tomar();
  return std::nullopt;
}

void TrabajoDeBajada::disco_cerrar_carpetas() {
  // A folder opened for reading: its close loses nothing. The partial
  // files' folder is the call's.
  disco_.padre = Descriptor();
  disco_.parciales = -1;
}

void TrabajoDeBajada::disco_escanear() {
  disco_.digesto.terminar();  // a fresh digest
  std::uint64_t retenido = 0;
  std::optional<std::optional<std::string>> colocado;  // the whole object found and placed, or why not
  // Only a regular file is read (a link is not followed, a FIFO is never
  // waited on); anything else holds nothing and is replaced when the
  // download starts again from zero.
  struct stat datos {};
  const char* nombre = hoja_parcial_.c_str();
  // A partial file with a second name elsewhere (a hard link to a file
  // outside) holds nothing either: it is neither appended to nor placed.
  if (::fstatat(disco_.parciales, nombre, &datos, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(datos.st_mode) &&
      datos.st_nlink == 1) {
    if (static_cast<std::uint64_t>(datos.st_size) > bajada_.fichero.bytes) {
      // A failure is ignored: the download then starts again from zero,
      // which replaces it.
      (void)borrar_entrada_en({disco_.parciales, nombre});
    } else if (const Apertura fd = abrir_regular_en(disco_.parciales, nombre)) {
      // A read that fails ends the scan with what was read so far. The scan
      // never reads past the object's size, even from a file that grows
      // meanwhile or is no file at all.
      retenido = leer_acotado(fd.get(), bajada_.fichero.bytes, [&](std::string_view pieza) {
        disco_.digesto.anadir(pieza);
        return 0;
      }, pieza_de_lectura).bytes;
      // A whole object that only missed its rename (a kill at that instant)
      // is placed now, flushed first, with no request at all. The digest
      // starts afresh either way: a wrong one is fetched again from zero.
      // It gets the program's own mode first, as a partial file opened for
      // writing does.
      if (retenido == bajada_.fichero.bytes && a_hex(disco_.digesto.terminar()) == bajada_.fichero.sha256) {
        int error = (datos.st_mode & 07777) == modo_de_fichero || ::fchmod(fd.get(), modo_de_fichero) == 0 ? 0 : errno;
        if (error == 0) error = asentar_datos(fd.get()).error;
        colocado = error == 0 ? disco_colocar() : std::optional(no_se_puede_escribir_el_parcial(error));
      }
    }
  }
  entorno_.buzon->publicar([this, retenido, colocado = std::move(colocado)]() mutable {
    if (colocado) {
      if (*colocado) return terminar(fallo(std::move(**colocado)));
      contar(bajada_.fichero.bytes);
      entorno_.progreso->sumar_fichero();
      return terminar({});
    }
    retenido_ = retenido;
    pedir();
  });
}

bool TrabajoDeBajada::disco_ya_esta() {
  // A second name may lie outside the game: writing there would change the
  // game, and the trim would give that file the game's modes. Such a file is
  // fetched again; its rename then replaces only the name in the game.
  return static_cast<bool>(unico_correcto_en(disco_.padre.get(), hoja_.c_str(), bajada_.fichero));
}

void TrabajoDeBajada::disco_abrir(Decision decision) {
  // Starting again replaces whatever is there (a link, a FIFO) by a new file;
  // appending never creates the file, so one that vanished fails the job.
  if (decision == Decision::desde_cero) disco_.digesto.terminar();
  Apertura apertura =
      abrir_para_escribir_en(disco_.parciales, hoja_parcial_.c_str(),
                             decision == Decision::desde_cero ? ModoDeEscritura::crear : ModoDeEscritura::anexar);
  const int error_al_abrir = apertura.error();
  disco_.fd = std::move(apertura).tomar();
  if (disco_.fd.get() >= 0) {
    // A file made afresh is empty; one appended to is as long as it is.
    struct stat datos {};
    disco_.escrito = decision == Decision::desde_cero || ::fstat(disco_.fd.get(), &datos) != 0
                         ? 0
                         : static_cast<std::uint64_t>(datos.st_size);
    // The room of the whole object is taken now, in one piece where the
    // file system can: the blocks are then found once instead of at each
    // write-out, and four objects written at once do not interleave on the
    // disk. The length stays what the data make it (a later run still
    // resumes from it); where no room can be taken the file grows as it is
    // written, and a full disk fails the write that meets it.
    if (disco_.escrito < bajada_.fichero.bytes) {
      ::fallocate(disco_.fd.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(disco_.escrito),
                  static_cast<off_t>(bajada_.fichero.bytes - disco_.escrito));
    }
    return;
  }
  disco_.fallo = FalloDeFichero{FalloDeFichero::Clase::abrir, no_se_puede_escribir_el_parcial(error_al_abrir)};
  avisar_fallo();
}

bool TrabajoDeBajada::disco_anadir(const Bufer& bufer) {
  disco_.digesto.anadir(bytes_de(bufer.datos.get(), bufer.usado));
  const int error = escribir_todo(disco_.fd.get(), bufer.datos.get(), bufer.usado).error;
  if (error == 0) {
    // Starts writing the piece out now (without waiting), so that the flush
    // before the rename finds little left to do. A failure here only loses
    // that head start.
    ::sync_file_range(disco_.fd.get(), static_cast<off_t>(disco_.escrito), static_cast<off_t>(bufer.usado),
                      SYNC_FILE_RANGE_WRITE);
    disco_.escrito += bufer.usado;
    return true;
  }
  // What a short write put in the file before the failure is in it all the
  // same, and counts as such.
  struct stat datos {};
  if (::fstat(disco_.fd.get(), &datos) == 0) {
    disco_.escrito = std::max(disco_.escrito, static_cast<std::uint64_t>(datos.st_size));
  }
  disco_.fallo = FalloDeFichero{FalloDeFichero::Clase::escribir, no_se_puede_escribir_el_parcial(error)};
  return false;
}

void TrabajoDeBajada::disco_escribir(const Bufer& bufer) {
  if (disco_.fallo || disco_.fd.get() < 0) return;
  if (!disco_anadir(bufer)) avisar_fallo();
}

TrabajoDeBajada::Vaciado TrabajoDeBajada::disco_vaciar(const Bufer& bufer) {
  // The last piece is a write like every other: it fails with the same text.
  // A failed write is kept in `disco_.fallo`, which the result carries.
  if (!disco_.fallo && disco_.fd.get() >= 0 && bufer.usado > 0) (void)disco_anadir(bufer);
  std::string sha256 = a_hex(disco_.digesto.terminar());
  // The flush to the disk comes once every object has its name, before the
  // call answers (`bajar_y_colocar`).
  if (disco_.fd.get() >= 0) {
    const int al_cerrar = disco_.fd.cerrar().error;
    if (al_cerrar != 0 && !disco_.fallo) {
      disco_.fallo = FalloDeFichero{FalloDeFichero::Clase::vaciar, no_se_puede_escribir_el_parcial(al_cerrar)};
    }
  }
  return Vaciado{std::exchange(disco_.fallo, std::nullopt), std::move(sha256)};
}

std::string TrabajoDeBajada::no_se_puede_escribir_el_parcial(int error) const {
  if (error == ENOSPC || error == EDQUOT) {
    // The disk is full: the player is told which folder and how much, not
    // the name of a partial file.
    const Progreso p = leer_progreso(*entorno_.progreso, 0);
    struct statvfs sitio {};
    const std::uint64_t libre =
        ::fstatvfs(disco_.parciales, &sitio) == 0 ? static_cast<std::uint64_t>(sitio.f_bavail) * sitio.f_frsize : 0;
    const CarpetaDeDestino& carpeta = bajada_.carpeta;
    return texto_no_hay_sitio(carpeta.a_nombrar.empty() ? carpeta.ruta : carpeta.a_nombrar,
                              p.total > p.hecho ? p.total - p.hecho : 0, libre);
  }
  return texto_no_se_puede("escribir en", texto_de_ruta(parcial_), texto_de_errno(error));
}

std::optional<std::string> TrabajoDeBajada::disco_colocar() {
  const auto no_se_puede = [&](std::string_view causa) { return texto_no_se_puede_colocar(bajada_.fichero.ruta, causa); };
  // The rename replaces a file or a link at the name in one step. Anything
  // else there goes as itself: in the program's own places a folder with its
  // content, and the rename is made again; in the player's, a folder may
  // hold the player's files and stays, so the rename fails on it.
  const auto renombrar = [&] {
    return renombrar_en({disco_.parciales, hoja_parcial_.c_str()}, {disco_.padre.get(), hoja_.c_str()}).error;
  };
  int error = renombrar();
  if (error == 0) return std::nullopt;
  if (!del_jugador(opciones().enlaces) && (error == EISDIR || error == ENOTEMPTY || error == EEXIST)) {
    if (const auto f = borrar_arbol(disco_.padre.get(), hoja_.string())) return no_se_puede(texto_de_errno(f.error));
    error = renombrar();
    if (error == 0) return std::nullopt;
  }
  if (error != EXDEV) return no_se_puede(texto_de_errno(error));
  // A folder of the player's that leads to another file system: the checked
  // partial is copied there (checked again and flushed on the way).
  if (auto copia =
          colocar_en({disco_.parciales, hoja_parcial_.c_str()}, {disco_.padre.get(), hoja_.c_str()}, bajada_.fichero);
      !copia) {
    return no_se_puede(copia.error());
  }
  // The partial files' folder goes at the end.
  (void)borrar_entrada_en({disco_.parciales, hoja_parcial_.c_str()});
  // The tree flush after the download does not go through a link: the new
  // entry is flushed here.
  if (const auto f = asentar_abierto(disco_.padre.get())) {
    return texto_de_fallo("escribir", texto_de_ruta(destino_.parent_path()), f);
  }
  return std::nullopt;
}

void TrabajoDeBajada::avisar_fallo() {
  entorno_.buzon->publicar([this] {
    fallo_de_fichero_ = true;
    // A transfer that is still running stops now; the job then ends with
    // the failure once the file is closed.
    if (en_multi_) detener();
  });
}

}  // namespace tovira::instalar::detalle
