// The engine's pure parts: numbering, SDP and candidate reading, ICE server
// URLs, liveness and sender parameters. No pipeline runs here.

#include <gtest/gtest.h>

#include "OrvaneCore/peer/gst/EngineEnums.h"
#include "OrvaneCore/peer/gst/GstVideo.h"
#include "OrvaneCore/peer/gst/H264Level.h"
#include "OrvaneCore/peer/gst/IceServers.h"
#include "OrvaneCore/peer/gst/PeerLiveness.h"
#include "OrvaneCore/peer/gst/SdpText.h"

namespace orvane::rtc {
namespace {

TEST(EngineEnums, MapWebrtcbinNumberingToTheEngines) {
  // webrtcbin's numbering; data channels and SDP types count from 1, and
  // rollback has no engine value.
  using SS = SignalingState;
  using DS = DataChannelState;
  const std::optional<SS> signaling[] = {SS::stable,           SS::closed,          SS::haveLocalOffer, SS::haveRemoteOffer,
                                         SS::haveLocalPrAnswer, SS::haveRemotePrAnswer, std::nullopt};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(fromGst(GstWebRTCSignalingState(i)), signaling[i]) << i;
  const std::optional<DS> channel[] = {std::nullopt, DS::connecting, DS::open, DS::closing, DS::closed};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fromGst(GstWebRTCDataChannelState(i)), channel[i]) << i;
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(int(*fromGst(GstWebRTCICEConnectionState(i))), i);
  for (int i = 0; i <= 2; ++i) EXPECT_EQ(int(*fromGst(GstWebRTCICEGatheringState(i))), i);
  const std::optional<SdpType> sdp[] = {SdpType::offer, SdpType::prAnswer, SdpType::answer, std::nullopt};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fromGst(GstWebRTCSDPType(i + 1)), sdp[i]) << i;
  EXPECT_EQ(toGst(SdpType::offer), GST_WEBRTC_SDP_TYPE_OFFER);
  EXPECT_EQ(toGst(SdpType::answer), GST_WEBRTC_SDP_TYPE_ANSWER);
  EXPECT_EQ(toGst(IceTransportPolicy::relay), GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY);
}

TEST(SdpText, CandidatesAreCheckedFieldByField) {
  std::string why;
  EXPECT_EQ(normalizeCandidate("a=candidate:1 1 UDP 2015363327 192.168.1.5 52310 typ host\r\n", why),
            "candidate:1 1 UDP 2015363327 192.168.1.5 52310 typ host");
  EXPECT_TRUE(normalizeCandidate("candidate:Hx/+9 1 tcp 1518280447 fe80::1 9 typ relay raddr 0.0.0.0 rport 0 "
                                 "tcptype active generation 0",
                                 why));
  EXPECT_TRUE(normalizeCandidate("candidate:1 1 udp 1 8c2a6c1e-77a4.local 5000 typ host", why));
  for (const char* bad : {"", "candidate:", "candidate:1 1 UDP 2015363327 192.168.1.5 52310 typ",
                          "candidate:1 1 SCTP 1 1.2.3.4 5 typ host", "candidate:1 x UDP 1 1.2.3.4 5 typ host",
                          "candidate:1 1 UDP 99999999999 1.2.3.4 5 typ host", "candidate:1 1 UDP 1 1.2.3.4 70000 typ host",
                          "candidate:1 1 UDP 1 1.2.3.4 5 kind host", "candidate:1 1 UDP 1 1.2.3.4 5 typ other",
                          "candidate:1 1 UDP 1 1.2.3.4;rm 5 typ host", "candidate:1 1 UDP 1 1.2.3.4 5 typ host\x01",
                          "m=video 9 UDP/TLS/RTP/SAVPF 96"}) {
    why.clear();
    EXPECT_FALSE(normalizeCandidate(bad, why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
  EXPECT_FALSE(normalizeCandidate("candidate:1 1 UDP 1 " + std::string(1100, 'a') + " 5 typ host", why));
}

TEST(SdpText, ReadsMidsAndTheVideoTheRemoteSends) {
  const std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\na=sendonly\r\n"
      "a=ssrc:42 msid:stream0 video0\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=bundle-only\r\na=mid:application1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v2\r\na=recvonly\r\n"
      "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:v3\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v4\r\na=msid:s4 t4\r\n";
  EXPECT_EQ(mediaMids(sdp), (std::vector<std::string>{"video0", "application1", "v2", "v3", "v4"}));
  EXPECT_EQ(remoteVideos(sdp), (std::vector<RemoteVideo>{{"video0", "stream0", "video0"}, {"v4", "s4", "t4"}}));
  EXPECT_EQ(remoteVideos("m=video 9 RTP/AVP 96\na=mid:x\n"), (std::vector<RemoteVideo>{{"x", "default", "x"}}));
}

TEST(SdpText, RewritesWhatWebrtcbinGetsWrong) {
  const std::string offer =
      "v=0\r\na=group:BUNDLE video0 application1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;profile-level-id=42c028\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
      "a=rtpmap:98 H264/90000\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  EXPECT_EQ(withBrowserH264(offer, 40),
            "v=0\r\na=group:BUNDLE video0 application1\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\na=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 packetization-mode=1;profile-level-id=42e028;level-asymmetry-allowed=1\r\n"
            "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=rtpmap:98 H264/90000\r\n"
            "a=fmtp:98 packetization-mode=1;profile-level-id=42e028;level-asymmetry-allowed=1\r\n"
            "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n");
  EXPECT_EQ(bundleTag(offer), "video0");
  EXPECT_EQ(bundleTag("v=0\r\nm=video 9 RTP/AVP 96\r\n"), std::nullopt);
  EXPECT_EQ(withExplicitDirections("v=0\nm=video 9 RTP/AVP 96\na=mid:0\nm=video 9 RTP/AVP 96\na=recvonly\n"
                                   "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"),
            "v=0\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\na=sendrecv\r\nm=video 9 RTP/AVP 96\r\na=recvonly\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
}

// webrtcbin names the track after its transceiver and only in ssrc lines;
// an a=msid line it never writes.
TEST(SdpText, NamesOurTracksWhereBrowsersLook) {
  const std::string offer =
      "v=0\r\na=group:BUNDLE video0 application1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=sendonly\r\na=rtpmap:96 H264/90000\r\n"
      "a=ssrc-group:FID 7 8\r\na=ssrc:7 msid:stream0 webrtctransceiver0\r\na=ssrc:7 cname:c\r\n"
      "a=ssrc:8 msid:stream0 webrtctransceiver0\r\na=mid:video0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=msid:other t\r\na=ssrc:9 msid:other t\r\na=mid:video1\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";
  EXPECT_EQ(withTrackNames(offer, {{7, "stream0", "video0"}}),
            "v=0\r\na=group:BUNDLE video0 application1\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=sendonly\r\na=rtpmap:96 H264/90000\r\n"
            "a=msid:stream0 video0\r\n"
            "a=ssrc-group:FID 7 8\r\na=ssrc:7 msid:stream0 video0\r\na=ssrc:7 cname:c\r\n"
            "a=ssrc:8 msid:stream0 video0\r\na=mid:video0\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=msid:other t\r\na=ssrc:9 msid:other t\r\na=mid:video1\r\n"
            "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n");
  // An a=msid already there is replaced; a track in no stream is "-".
  EXPECT_NE(withTrackNames(offer, {{9, "-", "screen"}})
                .find("96\r\na=msid:- screen\r\na=ssrc:9 msid:- screen\r\na=mid:video1\r\n"),
            std::string::npos);
  // The pad reads them back.
  EXPECT_EQ(remoteVideos(withTrackNames(offer, {{7, "stream0", "video0"}}))[0],
            (RemoteVideo{"video0", "stream0", "video0"}));
}

TEST(H264Level, TheLowestLevelThatHoldsThePicture) {
  struct Case {
    int width, height, fps;
    std::optional<int> level;
  };
  for (const Case& c : std::initializer_list<Case>{{1280, 720, 30, 31},
                                                   {1280, 800, 30, 32},   // 4000 macroblocks: above 3.1's 3600
                                                   {1920, 1080, 30, 40},  // 1088 coded rows: 8160 of 8192
                                                   {1920, 1080, 60, 42},
                                                   {1920, 1200, 30, 50},
                                                   {3840, 200, 30, 40},  // 240 columns: too wide for 3.1
                                                   {176, 144, 30, 11},
                                                   {0, 1080, 30, std::nullopt},
                                                   {16384, 16384, 30, std::nullopt}}) {
    EXPECT_EQ(h264LevelFor(c.width, c.height, c.fps), c.level) << c.width << "x" << c.height << "@" << c.fps;
  }
  EXPECT_EQ(h264LevelName(31), "3.1");
  EXPECT_EQ(h264LevelName(40), "4");
  EXPECT_EQ(constrainedBaselineProfileLevelId(31), "42e01f");
  EXPECT_EQ(constrainedBaselineProfileLevelId(42), "42e02a");
  // What a source declares: never below 3.1.
  EXPECT_EQ(declaredH264Level({320, 240}), 31);
  EXPECT_EQ(declaredH264Level(kDefaultLargestFrame), 40);
  EXPECT_EQ(declaredH264Level({-1, 5}), std::nullopt);
}

TEST(IceServers, BecomeWebrtcbinUris) {
  const std::vector<IceServer> servers{
      {{"stun:stun.example.org:19302", "stun:second.example.org"}, std::nullopt, std::nullopt},
      {{"turn:10.0.0.1:3478?transport=udp", "turn:10.0.0.1?transport=tcp", "turns:[2001:db8::1]"},
       "orvane", "p@ss:w/rd"},
      {{"turn:10.0.0.2"}, std::nullopt, std::nullopt},
      {{"turn:10.0.0.3?transport=sctp", "http://x", "stun:bad host"}, "u", "p"},
  };
  const auto out = webrtcbinIceServers(servers);
  EXPECT_EQ(out.stun, "stun://stun.example.org:19302");
  EXPECT_EQ(out.turn, (std::vector<std::string>{"turn://orvane:p%40ss%3Aw%2Frd@10.0.0.1:3478?transport=udp",
                                                "turn://orvane:p%40ss%3Aw%2Frd@10.0.0.1:3478?transport=tcp",
                                                "turns://orvane:p%40ss%3Aw%2Frd@[2001:db8::1]:5349"}));
  EXPECT_EQ(out.skipped, (std::vector<std::string>{"stun:second.example.org", "turn:10.0.0.2",
                                                   "turn:10.0.0.3?transport=sctp", "http://x", "stun:bad host"}));
}

TEST(PeerLiveness, ASilentPeerReadsDisconnected) {
  constexpr std::int64_t s = 1'000'000'000;
  PeerLiveness liveness(6 * s, 15 * s);
  const auto connected = IceConnectionState::connected;
  const auto completed = IceConnectionState::completed;
  liveness.onIceState(IceConnectionState::checking, 0);
  liveness.onRtcp(1 * s);
  EXPECT_EQ(liveness.effective(IceConnectionState::checking, 100 * s), IceConnectionState::checking);
  liveness.onIceState(connected, 10 * s);
  liveness.onIceState(completed, 11 * s);
  // No RTCP since connecting: a host with no frame yet, or a pad that left at once.
  EXPECT_EQ(liveness.effective(completed, 25 * s), completed);
  EXPECT_EQ(liveness.effective(completed, 25 * s + 1), IceConnectionState::disconnected);
  liveness.onRtcp(31 * s);
  EXPECT_EQ(liveness.effective(completed, 37 * s), completed);
  EXPECT_EQ(liveness.effective(completed, 37 * s + 1), IceConnectionState::disconnected);
  liveness.onRtcp(38 * s);
  EXPECT_EQ(liveness.effective(completed, 38 * s), completed);
  EXPECT_EQ(liveness.effective(IceConnectionState::failed, 50 * s), IceConnectionState::failed);
  // After ICE went down and came back, earlier RTCP does not count.
  liveness.onIceState(IceConnectionState::disconnected, 40 * s);
  liveness.onIceState(connected, 45 * s);
  EXPECT_EQ(liveness.effective(connected, 60 * s), connected);
  EXPECT_EQ(liveness.effective(connected, 60 * s + 1), IceConnectionState::disconnected);
}

TEST(EncoderRtpSender, MapsBitrateLimitsToX264AndRefusesDegradation) {
  RtpParameters p;
  p.degradationPreference = DegradationPreference::disabled;
  p.encodings = {{8'000'000, 12'000'000}};
  EXPECT_EQ(EncoderRtpSender::encoderKbps(p), 12000u);
  p.encodings = {{8'000'000, std::nullopt}};
  EXPECT_EQ(EncoderRtpSender::encoderKbps(p), 10000u);
  p.encodings = {{12'000'000, std::nullopt}};
  EXPECT_EQ(EncoderRtpSender::encoderKbps(p), 12000u);
  p.encodings = {{std::nullopt, std::nullopt}};
  EXPECT_EQ(EncoderRtpSender::encoderKbps(p), 10000u);
  p.encodings = {{12'000'000, 8'000'000}};
  EXPECT_EQ(EncoderRtpSender::encoderKbps(p), std::nullopt);
  p.encodings = {{std::nullopt, 0}};
  EXPECT_EQ(EncoderRtpSender::encoderKbps(p), std::nullopt);
  p.encodings = {{}, {}};
  EXPECT_EQ(EncoderRtpSender::encoderKbps(p), std::nullopt);
  p.encodings = {{8'000'000, 12'000'000}};
  p.degradationPreference = DegradationPreference::maintainFramerate;
  EXPECT_EQ(EncoderRtpSender::encoderKbps(p), std::nullopt);
}

}  // namespace
}  // namespace orvane::rtc
