// DOS error numbers from the system's, and the causes of failures as the runtime error names them.
#include "platform/system/dos_errors.h"

#include <cerrno>
#include <string>

#include "platform/system/cp437.h"

namespace {

int gIoError = 0;

// The last failure's cause and the DOS number it gives, per thread: a worker's failures are handed
// back to the main thread as numbers, and the main thread then names them by the number alone.
struct NotedCause {
    int cause = 0;
    int dos = kOk;
};
thread_local NotedCause gNoted;

// What a DOS number means, for a stop whose failure noted no cause of its own.
std::string MeaningOf(int code) {
    switch (code) {
    case kFileNotFound:
        return "no existe el archivo";
    case kPathNotFound:
        return "no existe la ruta";
    case kTooManyOpenFiles:
        return "demasiados archivos abiertos";
    case kAccessDenied:
        return "acceso denegado";
    case kInvalidHandle:
        return Cp437("descriptor de archivo no válido");
    case kNotSameDevice:
        return "no es el mismo dispositivo";
    case kReadFault:
        return "error de lectura";
    case kWriteFault:
        return "error de escritura";
    case kFileNotOpen:
        return Cp437("el archivo no está abierto");
    case kDriveNotReady:
        return Cp437("la unidad no está lista");
    case kDataError:
        return "error de entrada/salida";
    case kOutOfMemory:
        return "memoria insuficiente";
    case kPathTooLong:
        return "ruta demasiado larga";
    default:
        return Cp437("error número ") + std::to_string(code);
    }
}

int NearestDosError(int err) {
    switch (err) {
    case 0:
        return kOk;
    case ENOENT:
        return kFileNotFound;
    case ENOTDIR:
        return kPathNotFound;
    case ENAMETOOLONG:
        return kPathTooLong;
    case EMFILE:
    case ENFILE:
        return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ELOOP:
    case ETXTBSY:
    case EEXIST:
    case ENOTEMPTY:
    case EBUSY:
        return kAccessDenied;
    case EBADF:
        return kInvalidHandle;
    case EXDEV:
        return kNotSameDevice;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return kWriteFault;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case ESTALE:
        return kDriveNotReady;
    case EIO:
        return kDataError;
    default:
        // Anything else is a refusal of the operation: reported as access denied, so that the
        // caller treats it as a failure that leaves its files alone.
        return kAccessDenied;
    }
}

} // namespace

int DosErrorFromErrno(int err) {
    const int dos = NearestDosError(err);
    // The cause is kept for the line that names it, should the failure end the program.
    if (err != 0) NoteFailureCause(err, dos);
    return dos;
}

int IoResult() {
    int rc = gIoError;
    gIoError = 0;
    return rc;
}

void SetIoError(int code) {
    gIoError = code;
}

void NoteFailureCause(int cause, int dos) {
    gNoted.cause = cause;
    gNoted.dos = dos;
}

void ForgetFailureCauses() {
    gNoted = NotedCause{};
}

std::string CauseOfFailure(int code) {
    return gNoted.dos == code && code != kOk ? CauseText(gNoted.cause) : MeaningOf(code);
}

std::string CauseText(int cause) {
    switch (cause) {
    case kCauseNotRegularFile:
        return "no es un archivo regular";
    case kCauseKernelFile:
        return Cp437("es un archivo virtual del núcleo");
    case kCauseNameMoved:
        return "su nombre ya lleva a otro archivo";
    case EACCES:
        return "permiso denegado";
    case EPERM:
        return Cp437("operación no permitida");
    case EISDIR:
        return "es un directorio";
    case ENOTDIR:
        return "no es un directorio";
    case EROFS:
        return Cp437("sistema de archivos de sólo lectura");
    case ENOSPC:
        return "no hay espacio en el dispositivo";
    case EDQUOT:
        return "cuota de disco excedida";
    case EFBIG:
        return "archivo demasiado grande";
    case EIO:
        return "error de entrada/salida";
    case EMFILE:
        return "demasiados archivos abiertos";
    case ENFILE:
        return "demasiados archivos abiertos en el sistema";
    case ENOENT:
        return "no existe el archivo o el directorio";
    case ENAMETOOLONG:
        return "nombre de archivo demasiado largo";
    case ELOOP:
        return Cp437("demasiados niveles de enlaces simbólicos");
    case ETXTBSY:
        return "archivo de texto ocupado";
    case EBUSY:
        return "dispositivo o recurso ocupado";
    case EEXIST:
        return "el archivo ya existe";
    case ENOTEMPTY:
        return Cp437("el directorio no está vacío");
    case EXDEV:
        return Cp437("enlace entre dispositivos no válido");
    case ENXIO:
        return Cp437("no existe el dispositivo o la dirección");
    case ENODEV:
        return "no existe el dispositivo";
    case ENOMEDIUM:
        return Cp437("no hay ningún medio en el dispositivo");
    case ESTALE:
        return "manejador de archivo NFS caducado";
    case ENOTCONN:
        return Cp437("el otro extremo no está conectado");
    case EUCLEAN:
        return Cp437("el sistema de archivos está dañado");
    case EBADF:
        return Cp437("descriptor de archivo no válido");
    case ENOMEM:
        return "memoria insuficiente";
    case EINVAL:
        return Cp437("argumento no válido");
    case EOVERFLOW:
        return "valor demasiado grande para el tipo de datos";
    case EOPNOTSUPP:
        return Cp437("operación no admitida");
    case EAGAIN:
        return "recurso no disponible temporalmente";
    case ENOLCK:
        return "no hay bloqueos disponibles";
    case ETIMEDOUT:
        return "se ha agotado el tiempo de espera";
    case EINTR:
        return Cp437("llamada al sistema interrumpida");
    case ENOSYS:
        return Cp437("función no implementada");
    default:
        return Cp437("error del sistema número ") + std::to_string(cause);
    }
}
