/*
 * Each function turns a refusal into a thrown EVqSite, built from a format text, its code from the
 * header and the arguments in the order of the text's placeholders. A limit of 8 calls, for
 * example, pairs the text's %d with Integer(8). Changing a text means keeping its argument list
 * and the header's copy in step.
 */
#include "gateway/gateway_errors.h"

namespace vq {

void RaiseGatewayComponentNotAvailable(const std::string& what) {
  throw EVqSite("%s is not available on this gateway.", kMsgGatewayComponentNotAvailable, {TMessageArg::Text(what)});
}

void RaiseGatewayTooManyCalls(int limit) {
  throw EVqSite("Too many calls in flight (%d).", kMsgGatewayTooManyCalls, {TMessageArg::Integer(limit)});
}

void RaiseGatewayNotAllowed(const std::string& what) {
  throw EVqSite("%s is not allowed for this client.", kMsgGatewayNotAllowed, {TMessageArg::Text(what)});
}

void RaiseGatewayBadRequest(const std::string& what, const std::string& why) {
  throw EVqSite("%s: %s.", kMsgGatewayBadRequest, {TMessageArg::Text(what), TMessageArg::Text(why)});
}

void RaiseGatewayStreamNotBound(const TGUID& stream_id) {
  throw EVqSite("Stream %s is not bound by this login.", kMsgGatewayStreamNotBound,
                {TMessageArg::Text(GUIDToString(stream_id))});
}

void RaiseGatewayTooManyVideoStreams(int limit) {
  throw EVqSite("Too many video streams (%d).", kMsgGatewayTooManyVideoStreams, {TMessageArg::Integer(limit)});
}

}  // namespace vq
