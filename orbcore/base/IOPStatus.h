// Numeric status codes carried by ErrorInfo. The adapter and POA layers set
// the first group; the ORB core sets the second. Every code has exactly one
// row in StatusExceptionTable.h, which says what a client sees.
#pragma once

#include <cstdint>

namespace IOPStatus {

// Set by the adapter and POA layers.
inline constexpr std::uint32_t kBadArgument = 98618;           // null or malformed argument
inline constexpr std::uint32_t kNoMemory = 98364;              // allocation or list insertion failed
inline constexpr std::uint32_t kInternal = 98426;              // missing internal part; list removal failed
inline constexpr std::uint32_t kStaleIncarnation = 98610;      // key from an earlier adapter incarnation
inline constexpr std::uint32_t kUserException = 98720;         // user exception inside the request processor
inline constexpr std::uint32_t kAdapterNameInUse = 99498;
inline constexpr std::uint32_t kAdapterNotFound = 99506;
inline constexpr std::uint32_t kAdapterInactive = 99522;
inline constexpr std::uint32_t kAdapterDiscarding = 99530;
// An ordinary request refused because its adapter is holding: the client
// may retry (an inactive adapter's 99522 may not).
inline constexpr std::uint32_t kAdapterHolding = 99526;
inline constexpr std::uint32_t kQueueFull = 99538;
inline constexpr std::uint32_t kObjectNotActive = 99546;
inline constexpr std::uint32_t kServantNotActive = 99554;
inline constexpr std::uint32_t kServantActiveTwice = 99562;
inline constexpr std::uint32_t kRequestDiscarded = 99570;
inline constexpr std::uint32_t kNotServantActivator = 99578;
inline constexpr std::uint32_t kNotServantLocator = 99586;
inline constexpr std::uint32_t kWrongAdapterActivator = 99594;
// An adapter activator asked for a missing child raised (the request that
// needed the child is refused).
inline constexpr std::uint32_t kAdapterActivatorFailed = 99602;

// Set by the ORB core itself.
inline constexpr std::uint32_t kMarshal = 97000;               // malformed, truncated or oversized CDR input
inline constexpr std::uint32_t kInvalidObjectReference = 97010; // malformed IOR or stringified reference
inline constexpr std::uint32_t kBadOperation = 97020;          // operation unknown to the target
inline constexpr std::uint32_t kNoImplement = 97030;           // operation not implemented
inline constexpr std::uint32_t kBadInvOrder = 97040;           // call out of order (ORB shut down, ...)
inline constexpr std::uint32_t kImpLimit = 97050;              // an implementation limit was reached
inline constexpr std::uint32_t kUnknown = 97060;               // non-standard exception left the process
inline constexpr std::uint32_t kInitialize = 97070;            // ORB initialisation failed
inline constexpr std::uint32_t kTransient = 97080;             // request not delivered; retry may work
inline constexpr std::uint32_t kObjectNotExist = 97090;        // no such object (forward without IOR)
inline constexpr std::uint32_t kUnanswered = 97100;            // request destroyed without an answer
inline constexpr std::uint32_t kCommFailure = 97110;           // connection lost while in progress
inline constexpr std::uint32_t kSystemException = 97120;       // a system exception was raised in an upcall
inline constexpr std::uint32_t kInterceptorStopped = 97130;    // a server interceptor stopped the request
// GIOP framing, set by the message codecs; a connection answers them with
// MessageError (and closes when the message header itself was refused).
inline constexpr std::uint32_t kGIOPBadMagic = 97140;          // a message not opening with "GIOP"
inline constexpr std::uint32_t kGIOPBadVersion = 97150;        // a GIOP version past 1.2
inline constexpr std::uint32_t kGIOPBadMessageType = 97160;    // unknown message type
inline constexpr std::uint32_t kGIOPMessageTooLarge = 97170;   // past the message or reassembly limit
inline constexpr std::uint32_t kGIOPBadFragment = 97180;       // orphan or mismatched fragment
inline constexpr std::uint32_t kGIOPTooManyFragmented = 97190; // past the open fragmented message limit
// A request whose CodeSets context chose a transmission code set this ORB
// does not announce in its references.
inline constexpr std::uint32_t kCodeSetIncompatible = 97200;

}  // namespace IOPStatus
