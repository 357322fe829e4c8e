// Corbel's minor codes: the reason behind every CORBA system exception a
// Corbel ORB or POA raises or answers with. Each code has one row here: its
// name, its number (the exception's minor()), the system exception and
// completion status a client sees, and what it means. The ORB's own status
// constants and its status-to-exception mapping are made from this list, so
// it is the only place the numbers are written. Constant data; safe from
// any thread.
#pragma once

#include "orbcore/corba/CORBAException.h"
#include "orbcore/corba/CORBATypes.h"

// X(Name, number, EXCEPTION, completion, "meaning"). Set by the adapter and
// POA layers (98xxx, 99xxx), then by the ORB core itself (97xxx).
#define CORBEL_FOR_EACH_MINOR_CODE(X)                                                            \
  X(BadArgument, 98618, BAD_PARAM, COMPLETED_NO,                                                 \
    "a null or malformed argument, or a refused ORB_init option")                                \
  X(NoMemory, 98364, NO_MEMORY, COMPLETED_NO, "an allocation or a list insertion failed")        \
  X(Internal, 98426, INTERNAL, COMPLETED_NO, "a missing internal part; a list removal failed")   \
  X(StaleIncarnation, 98610, OBJECT_NOT_EXIST, COMPLETED_NO,                                     \
    "an object key from an earlier incarnation of its adapter")                                  \
  X(UserException, 98720, UNKNOWN, COMPLETED_MAYBE,                                              \
    "a user exception raised in the request processor was lost (no copy could be kept)")         \
  X(AdapterNameInUse, 99498, OBJ_ADAPTER, COMPLETED_NO, "an adapter of that name exists")        \
  X(AdapterNotFound, 99506, OBJECT_NOT_EXIST, COMPLETED_NO, "no adapter of that name")           \
  X(AdapterInactive, 99522, OBJ_ADAPTER, COMPLETED_NO,                                           \
    "the adapter is inactive: retrying will not help")                                           \
  X(AdapterDiscarding, 99530, TRANSIENT, COMPLETED_NO, "the adapter is discarding requests")     \
  X(AdapterHolding, 99526, TRANSIENT, COMPLETED_NO,                                              \
    "the adapter is holding requests: the client may retry")                                     \
  X(QueueFull, 99538, TRANSIENT, COMPLETED_NO, "the adapter's request queue is full")            \
  X(ObjectNotActive, 99546, OBJECT_NOT_EXIST, COMPLETED_NO, "no active object with that id")     \
  X(ServantNotActive, 99554, OBJ_ADAPTER, COMPLETED_NO, "the servant is not active")             \
  X(ServantActiveTwice, 99562, OBJ_ADAPTER, COMPLETED_NO,                                        \
    "the servant is already active (the adapter allows one id a servant)")                       \
  X(RequestDiscarded, 99570, TRANSIENT, COMPLETED_NO, "the request was discarded")               \
  X(NotServantActivator, 99578, OBJ_ADAPTER, COMPLETED_NO,                                       \
    "the servant manager is not a ServantActivator")                                             \
  X(NotServantLocator, 99586, OBJ_ADAPTER, COMPLETED_NO,                                         \
    "the servant manager is not a ServantLocator")                                               \
  X(WrongAdapterActivator, 99594, OBJ_ADAPTER, COMPLETED_NO,                                     \
    "the adapter activator did not make the adapter it was asked for")                           \
  X(AdapterActivatorFailed, 99602, OBJ_ADAPTER, COMPLETED_NO,                                    \
    "the adapter activator asked for a missing child raised")                                    \
  X(Marshal, 97000, MARSHAL, COMPLETED_NO, "malformed, truncated or oversized CDR input")        \
  X(InvalidObjectReference, 97010, INV_OBJREF, COMPLETED_NO,                                     \
    "a malformed IOR or stringified reference")                                                  \
  X(BadOperation, 97020, BAD_OPERATION, COMPLETED_NO, "an operation unknown to the target")      \
  X(NoImplement, 97030, NO_IMPLEMENT, COMPLETED_NO, "the operation is not implemented")          \
  X(BadInvOrder, 97040, BAD_INV_ORDER, COMPLETED_NO, "a call out of order (ORB shut down, ...)") \
  X(ImpLimit, 97050, IMP_LIMIT, COMPLETED_NO, "an implementation limit was reached")             \
  X(Unknown, 97060, UNKNOWN, COMPLETED_MAYBE, "a non-standard exception left the process")       \
  X(Initialize, 97070, INITIALIZE, COMPLETED_NO,                                                 \
    "ORB initialisation failed (a trace file, a listener, the POA library)")                     \
  X(Transient, 97080, TRANSIENT, COMPLETED_NO, "the request was not delivered; a retry may work") \
  X(ObjectNotExist, 97090, OBJECT_NOT_EXIST, COMPLETED_NO,                                       \
    "no such object (a forward without a reference)")                                            \
  X(Unanswered, 97100, TRANSIENT, COMPLETED_MAYBE, "the request was destroyed without an answer") \
  X(CommFailure, 97110, COMM_FAILURE, COMPLETED_MAYBE,                                           \
    "the connection was lost while the request was in progress")                                 \
  X(SystemException, 97120, UNKNOWN, COMPLETED_MAYBE,                                            \
    "a system exception was raised in an upcall (it normally travels as itself)")                \
  X(InterceptorStopped, 97130, NO_PERMISSION, COMPLETED_NO,                                      \
    "a server interceptor refused the request before any servant saw it")                        \
  X(GIOPBadMagic, 97140, MARSHAL, COMPLETED_NO, "a GIOP message not opening with \"GIOP\"")      \
  X(GIOPBadVersion, 97150, MARSHAL, COMPLETED_NO, "a GIOP version past 1.2")                     \
  X(GIOPBadMessageType, 97160, MARSHAL, COMPLETED_NO, "an unknown GIOP message type")            \
  X(GIOPMessageTooLarge, 97170, IMP_LIMIT, COMPLETED_NO,                                         \
    "a GIOP message past the message or reassembly limit")                                       \
  X(GIOPBadFragment, 97180, MARSHAL, COMPLETED_NO, "an orphan or mismatched GIOP fragment")      \
  X(GIOPTooManyFragmented, 97190, IMP_LIMIT, COMPLETED_NO,                                       \
    "past the limit of open fragmented GIOP messages")                                           \
  X(CodeSetIncompatible, 97200, CODESET_INCOMPATIBLE, COMPLETED_NO,                              \
    "the request chose a transmission code set this ORB does not announce")

namespace Corbel {

// One row of the table.
struct MinorCode {
  const char* name;                   // "BadArgument"
  CORBA::ULong minor;                 // 98618: the exception's minor()
  const char* exception;              // "BAD_PARAM"
  const char* repository_id;          // "IDL:omg.org/CORBA/BAD_PARAM:1.0"
  CORBA::CompletionStatus completed;  // refusals NO; failures inside an upcall MAYBE
  const char* meaning;
};

// The numbers by name: Corbel::Minor::BadArgument == 98618.
namespace Minor {
#define CORBEL_MINOR_CONSTANT(NAME, NUMBER, EXCEPTION, COMPLETED, MEANING) \
  inline constexpr CORBA::ULong NAME = NUMBER;
CORBEL_FOR_EACH_MINOR_CODE(CORBEL_MINOR_CONSTANT)
#undef CORBEL_MINOR_CONSTANT
}  // namespace Minor

inline constexpr MinorCode kMinorCodes[] = {
#define CORBEL_MINOR_ROW(NAME, NUMBER, EXCEPTION, COMPLETED, MEANING) \
  {#NAME, NUMBER, #EXCEPTION, CORBA::EXCEPTION::kRepositoryId, CORBA::COMPLETED, MEANING},
    CORBEL_FOR_EACH_MINOR_CODE(CORBEL_MINOR_ROW)
#undef CORBEL_MINOR_ROW
};

// What MinorCodeName gives for a number without a row (another ORB's minor
// code, or none at all): never the name of a row.
inline constexpr const char kUnlistedMinorCodeName[] = "unlisted";

// The row of a minor code; null when it has none.
const MinorCode* FindMinorCode(CORBA::ULong minor) noexcept;
// The name of a minor code ("BadArgument" for 98618), or
// kUnlistedMinorCodeName. Never null.
const char* MinorCodeName(CORBA::ULong minor) noexcept;

}  // namespace Corbel
