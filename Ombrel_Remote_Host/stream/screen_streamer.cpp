/*
 * Streams one display: a CaptureLoop thread grabs pictures and posts them to the video queue,
 * where ScreenStreamer keeps the latest and feeds it to a VideoEncoder whose output goes to
 * onVideo; audio, when asked for, starts on a thread of its own. start stores the size and rate
 * and posts startOnQueue, which opens the capturer and encoder, starts the loop, arms the
 * refinement and first-frame timers and then answers the completion. The picture, its time, the
 * refinement budget and the encoder are touched only on the video queue; stream_, the timers,
 * audio_, audioStarter_ and stopped_ are shared under stopLock_. endCapture sets stopped_ for
 * good, so every later start completes with a cancellation.
 */
#include "Ombrel_Remote_Host/stream/screen_streamer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "Ombrel_Remote_Host/audio/audio_backends.h"
#include "Ombrel_Remote_Host/screen/screen_backends.h"
#include "base/log.h"
#include "base/thread_priority.h"

namespace ombrel {

namespace {

// The longest a capture call waits for a change before it reports timeout, so the loop comes back
// to check stopping_ at least this often.
constexpr auto idleWait = std::chrono::milliseconds(100);
// First-frame grabs on the video queue's clock: the first 0.4 after startOnQueue, then 1.0 between
// retries, with 3 grabs at most.
constexpr double firstFrameDelay = 0.4;
constexpr double firstFrameRetryDelay = 1.0;
constexpr int firstFrameAttempts = 3;
// Refinement: the first tick comes 0.25 after start and then one every 0.12; a tick re-encodes the
// last picture only once it is more than 0.2 old, and at most 2 times per new picture.
constexpr double refineStart = 0.25;
constexpr double refineInterval = 0.12;
constexpr double refineIdle = 0.2;
constexpr std::int64_t refinementsPerPicture = 2;
// How much the estimate of a grab's own time may grow per picture (it drops at once).
constexpr auto grabTimeDrift = std::chrono::microseconds(250);

}  // namespace

// The capture thread of one running stream: waits for changes, hands out at most one complete
// picture per frame interval, rebuilds the capturer when the display changes geometry.
class CaptureLoop : public std::enable_shared_from_this<CaptureLoop> {
 public:
  // interval_ is one frame in nanoseconds, with fps clamped to at least 1: 60 fps gives 16,666,666
  // ns, and an fps of 0 or below gives one second.
  CaptureLoop(std::unique_ptr<ScreenCapturer> capturer, std::uint32_t displayID, std::int64_t fps,
              ScreenStreamer::Environment environment,
              std::function<void(PixelBufferRef)> onPicture, std::function<void(NVError)> onEnded)
      : capturer_(std::move(capturer)),
        displayID_(displayID),
        interval_(std::chrono::nanoseconds(1'000'000'000 / std::max<std::int64_t>(fps, 1))),
        environment_(std::move(environment)),
        onPicture_(std::move(onPicture)),
        onEnded_(std::move(onEnded)) {}

  void start() {
    // The thread holds a strong reference, so the loop stays alive until run returns even after
    // its owner drops it; the loop must already be owned by a shared_ptr when start is called.
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      // The flag is set under the mutex before the notify, so a wait_until in run cannot miss the
      // stop between checking its predicate and blocking.
      stopping_ = true;
    }
    wake_.notify_all();
    // Not joinable when start never ran or the thread was already joined or detached, so a second
    // stop only sets the flag again.
    if (!thread_.joinable()) return;
    // From the loop's own callbacks the thread cannot wait for itself; it ends on its own.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void run() {
    raiseThreadPriority(ThreadRole::capture);
    while (!stopping()) {
      // The current result of ownWindows is applied before each capture call, so a change to it
      // takes effect on the next call.
      if (environment_.ownWindows) capturer_->setExcludedWindows(environment_.ownWindows());
      const auto called = std::chrono::steady_clock::now();
      switch (capturer_->capture(idleWait)) {
        case CaptureResult::ok: {
          const auto grabbed = std::chrono::steady_clock::now();
          onPicture_(capturer_->picture());
          // The minimum frame interval: nothing sooner than 1/fps after the last picture,
          // counted from when its grab began, so that the grab's own time (milliseconds for a
          // whole 1080p screen) does not come on top of every interval and hold 60 fps near 50.
          // A call that found the screen already changed took just the grab; one that waited
          // for a change took longer: the grab is taken as the quickest of the recent calls.
          grabTime_ = std::min(grabbed - called, grabTime_ + grabTimeDrift);
          std::unique_lock lock(mutex_);
          // Worked example at 60 fps: with grabTime_ at 3 ms the wait ends 13.67 ms after grabbed,
          // which is 16.67 ms after the grab began. grabTime_ starts at zero, so the first
          // estimate is at most 0.25 ms and grows by 0.25 ms per picture until it reaches the real
          // grab time. A stop ends the wait at once through the predicate.
          wake_.wait_until(lock, grabbed - grabTime_ + interval_, [&] { return stopping_; });
          break;
        }
        case CaptureResult::timeout:
          break;
        case CaptureResult::reinit:
          // The display changed geometry: the old capturer is replaced by a new one for the same
          // display, and a null result ends the stream with an error.
          capturer_ = environment_.openCapturer(displayID_);
          if (!capturer_) return end(NVError::invalid("找不到螢幕"));
          break;
        case CaptureResult::error:
          // Any capture error ends the stream as an I/O error.
          return end(NVError::system(std::make_error_code(std::errc::io_error)));
      }
    }
  }

  void end(NVError error) {
    // Once a stop has been requested the report is dropped, so onEnded_ hears only of streams that
    // end on their own; it runs on the capture thread.
    if (!stopping()) onEnded_(std::move(error));
  }

  std::unique_ptr<ScreenCapturer> capturer_;  // capture thread only
  const std::uint32_t displayID_;
  const std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::duration grabTime_{};  // capture thread only
  ScreenStreamer::Environment environment_;
  std::function<void(PixelBufferRef)> onPicture_;
  std::function<void(NVError)> onEnded_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

std::shared_ptr<ScreenStreamer> ScreenStreamer::create(Runtime& runtime, Environment environment) {
  // Missing hooks get the default openers; the default audio opener holds runtime by reference, so
  // runtime must outlive the streamer.
  if (!environment.openCapturer) environment.openCapturer = &openScreenCapturer;
  if (!environment.openAudio) {
    environment.openAudio = [&runtime] { return openAudioCapturer(runtime); };
  }
  return std::shared_ptr<ScreenStreamer>(new ScreenStreamer(runtime, std::move(environment)));
}

StreamSourceFactory ScreenStreamer::factory(Runtime& runtime, Environment environment) {
  // runtime is captured by reference and environment by copy, so each call builds a new streamer
  // with the same environment.
  return [&runtime, environment]() -> std::shared_ptr<StreamSource> {
    return create(runtime, environment);
  };
}

// lastFrameTime_ is initialised from videoQueue_, which therefore has to come before it in member
// declaration order.
ScreenStreamer::ScreenStreamer(Runtime& runtime, Environment environment)
    : environment_(std::move(environment)),
      videoQueue_(runtime.makeQueue("nerovalde.capture.video")),
      lastFrameTime_(videoQueue_->now()) {}

ScreenStreamer::~ScreenStreamer() {
  endCapture();
  // The encoder's destruction completes its pending pictures and closes it.
}

void ScreenStreamer::endCapture() {
  std::shared_ptr<CaptureLoop> stream;
  std::shared_ptr<Timer> refine;
  std::shared_ptr<Timer> firstFrame;
  std::shared_ptr<AudioCapturer> audio;
  std::thread audioStarter;
  {
    // Every handle is taken out under stopLock_ and stopped after the lock is released, so joining
    // the capture and audio threads never happens with the lock held. Setting stopped_ first keeps
    // startOnQueue, startAudio and the timer code from installing new handles afterwards. A second
    // call finds nothing left to stop.
    std::lock_guard lock(stopLock_);
    stopped_ = true;
    stream = std::move(stream_);
    refine = std::move(refineTimer_);
    firstFrame = std::move(firstFrameTimer_);
    audio = std::move(audio_);
    audioStarter = std::move(audioStarter_);
  }
  if (refine) refine->cancel();
  if (firstFrame) firstFrame->cancel();
  if (stream) stream->stop();
  // Stopping also cuts short a start still waiting for the audio server.
  if (audio) audio->stop();
  if (audioStarter.joinable()) {
    // A thread cannot join itself: when called on the audio starter's own thread, it is detached
    // and ends by itself.
    if (audioStarter.get_id() == std::this_thread::get_id()) {
      audioStarter.detach();
    } else {
      audioStarter.join();
    }
  }
}

NVError ScreenStreamer::cancelled() {
  return NVError::system(std::make_error_code(std::errc::operation_canceled));
}

StreamPlan::Size ScreenStreamer::captureSize(const DisplayInfo& display, std::int64_t maxWidth,
                                             std::int64_t maxHeight) {
  return StreamPlan::captureSize(display.pixelWidth, display.pixelHeight, maxWidth, maxHeight);
}

void ScreenStreamer::start(std::uint32_t displayID, std::int64_t width, std::int64_t height,
                           std::int64_t fps, std::int64_t bitrateKbps, VideoCodec codec, bool audio,
                           Completion completion) {
  {
    std::lock_guard lock(stopLock_);
    if (stopped_) {
      // A stopped streamer still answers, on the video queue like every other completion.
      videoQueue_->post([completion] { completion(cancelled()); });
      return;
    }
  }
  // startOnQueue reads these on the video queue; they are set here, before the post that carries
  // the work there.
  width_ = width;
  height_ = height;
  fps_ = fps;
  // The strong reference keeps the streamer alive until the item runs. Audio starts after
  // startOnQueue because startAudio needs stream_ to be set.
  videoQueue_->post([self = shared_from_this(), displayID, bitrateKbps, codec, audio, completion] {
    self->startOnQueue(displayID, bitrateKbps, codec, completion);
    if (audio) self->startAudio();
  });
}

void ScreenStreamer::startOnQueue(std::uint32_t displayID, std::int64_t bitrateKbps,
                                  VideoCodec codec, const Completion& completion) {
  videoQueue_->assertCurrent();
  auto capturer = environment_.openCapturer(displayID);
  if (!capturer) return completion(NVError::invalid("找不到螢幕"));
  try {
    // VideoEncoder reports a failure by throwing NVError, which becomes the completion's error; an
    // empty encoders list selects the constructor without a list.
    encoder_ = environment_.encoders.empty()
                   ? std::make_unique<VideoEncoder>(width_, height_, fps_, bitrateKbps, codec)
                   : std::make_unique<VideoEncoder>(width_, height_, fps_, bitrateKbps, codec,
                                                    environment_.encoders);
  } catch (const NVError& error) {
    return completion(error);
  }
  // Set before start by the owner; the encoder calls it on its output thread.
  encoder_->onFrame = onVideo;

  // The loop's callbacks hold only weak references, so a streamer that is gone turns them into
  // no-ops and the capture thread does not keep it alive. Pictures are posted to the video queue,
  // while onStopped is called directly on the capture thread.
  std::weak_ptr<ScreenStreamer> weak = weak_from_this();
  auto loop = std::make_shared<CaptureLoop>(
      std::move(capturer), displayID, fps_, environment_,
      [weak](PixelBufferRef picture) {
        if (auto self = weak.lock()) {
          self->videoQueue_->post([weak, picture] {
            if (auto streamer = weak.lock()) streamer->handlePicture(picture);
          });
        }
      },
      [weak](NVError error) {
        if (auto self = weak.lock(); self && self->onStopped) self->onStopped(std::move(error));
      });
  {
    std::lock_guard lock(stopLock_);
    // Checked again under the lock, because endCapture may have run since start. Starting the loop
    // and publishing stream_ in the same critical section means endCapture either finds and stops
    // the loop, or the loop never starts.
    if (stopped_) return completion(cancelled());
    loop->start();
    stream_ = loop;
  }
  startRefineTimer();
  ensureFirstFrame(displayID, 0);
  completion(std::nullopt);
}

void ScreenStreamer::stop() {
  endCapture();
  // The encoder is touched only on the video queue, so its teardown is posted there; the strong
  // reference makes sure the item runs.
  videoQueue_->post([self = shared_from_this()] {
    if (self->encoder_) self->encoder_->invalidate();
    self->encoder_.reset();
    self->lastPixelBuffer_.reset();
  });
}

void ScreenStreamer::requestKeyframe() {
  videoQueue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->encoder_) self->encoder_->forceKey = true;
  });
}

void ScreenStreamer::setBitrate(std::int64_t kbps) {
  videoQueue_->post([weak = weak_from_this(), kbps] {
    auto self = weak.lock();
    // An unchanged rate skips applyBitrate; with no encoder the request is dropped.
    if (!self || !self->encoder_ || self->encoder_->bitrateKbps == kbps) return;
    self->encoder_->bitrateKbps = kbps;
    self->encoder_->applyBitrate();
  });
}

void ScreenStreamer::startAudio() {
  videoQueue_->assertCurrent();
  if (!onAudio || !environment_.openAudio) return;
  // Held while audio_ and audioStarter_ are set, so endCapture either finds both or has already
  // stopped, and then this returns early.
  std::lock_guard lock(stopLock_);
  // Only a stream whose video runs gets sound.
  if (stopped_ || !stream_) return;
  audio_ = environment_.openAudio();
  if (!audio_) return;
  // audio->start can wait, so it runs on its own thread instead of the video queue; the thread
  // holds copies of the capturer and the sink, and endCapture's audio->stop() lets it return.
  audioStarter_ = std::thread([audio = audio_, onAudio = onAudio] {
    auto error =
        audio->start([onAudio](AudioFrame frame) { onAudio(std::move(frame)); },
                     [](const NVError& error) {
                       log::line(std::string("Ombrel Remote: stream audio ended: ") + error.what());
                     });
    // A cancellation comes from a stop and is not logged; any other error leaves video running
    // without sound.
    if (error && !isAudioCaptureCancelled(*error)) {
      log::line(std::string("Ombrel Remote: stream goes on without audio: ") + error->what());
    }
  });
}

void ScreenStreamer::startRefineTimer() {
  videoQueue_->assertCurrent();
  std::lock_guard lock(stopLock_);
  if (stopped_) return;
  std::weak_ptr<ScreenStreamer> weak = weak_from_this();
  // A one-shot timer does the first tick and then, under stopLock_, replaces itself in
  // refineTimer_ with the repeating timer, so endCapture cancels whichever of the two is current.
  refineTimer_ = videoQueue_->after(refineStart, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->refineTick();
    std::lock_guard lock(self->stopLock_);
    if (self->stopped_) return;
    self->refineTimer_ = self->videoQueue_->every(refineInterval, [weak] {
      if (auto streamer = weak.lock()) streamer->refineTick();
    });
  });
}

void ScreenStreamer::refineTick() {
  videoQueue_->assertCurrent();
  if (!lastPixelBuffer_ || refinementsLeft_ < 1) return;
  // Example: for a picture stored at 10.00, a tick at 10.12 finds it only 0.12 old and waits;
  // ticks at 10.24 and 10.36 re-encode it and use up both refinements. A refinement that the
  // encoder skips restores refinementsLeft_ to 1, so a later tick tries it again.
  if (videoQueue_->now() - lastFrameTime_ <= refineIdle) return;
  --refinementsLeft_;
  encodeIfPossible(lastPixelBuffer_);
}

void ScreenStreamer::ensureFirstFrame(std::uint32_t displayID, int attempt) {
  videoQueue_->assertCurrent();
  // Grabs are tried 0.4, 1.4 and 2.4 after the start, each one armed only after the previous one
  // failed.
  double delay = attempt == 0 ? firstFrameDelay : firstFrameRetryDelay;
  std::lock_guard lock(stopLock_);
  if (stopped_) return;
  firstFrameTimer_ = videoQueue_->after(delay, [weak = weak_from_this(), displayID, attempt] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->stopLock_);
      // No stream_ means the stream was stopped, so no picture is forced.
      if (!self->stream_) return;
    }
    // A picture from the loop or from an earlier try is already there.
    if (self->lastPixelBuffer_) return;
    PixelBufferRef shot;
    // A separate capturer grabs one picture directly, because the loop hands out a picture only
    // when its capture call reports ok.
    if (auto capturer = self->environment_.openCapturer(displayID)) {
      if (self->environment_.ownWindows) {
        capturer->setExcludedWindows(self->environment_.ownWindows());
      }
      if (capturer->grab() == CaptureResult::ok) shot = capturer->picture();
    }
    if (shot) {
      self->lastPixelBuffer_ = shot;
      self->lastFrameTime_ = self->videoQueue_->now();
      self->refinementsLeft_ = refinementsPerPicture;
      // Stored the same way as a loop picture, so the refinement ticks treat it alike.
      self->encodeIfPossible(shot);
    } else if (attempt + 1 < firstFrameAttempts) {
      self->ensureFirstFrame(displayID, attempt + 1);
    }
  });
}

void ScreenStreamer::handlePicture(PixelBufferRef picture) {
  videoQueue_->assertCurrent();
  {
    std::lock_guard lock(stopLock_);
    if (!stream_) return;  // a picture from a stream that was stopped meanwhile
  }
  lastPixelBuffer_ = std::move(picture);
  lastFrameTime_ = videoQueue_->now();
  // Each new picture gets the full budget of 2 refinements.
  refinementsLeft_ = refinementsPerPicture;
  encodeIfPossible(lastPixelBuffer_);
}

void ScreenStreamer::encodeIfPossible(const PixelBufferRef& picture) {
  videoQueue_->assertCurrent();
  if (!encoder_) return;
  // One picture at a time: while the encoder still has one in flight this one is skipped, and
  // refinementsLeft_ is raised to at least 1 so that a later refine tick sends the latest picture
  // once the screen is idle.
  if (encoder_->inFlight() != 0) {
    ++skippedByEncoder_;
    refinementsLeft_ = std::max<std::int64_t>(refinementsLeft_, 1);
    return;
  }
  // A picture dropped by the owner's skip hook is counted separately and also keeps one
  // refinement, so it can still be sent later.
  if (shouldSkipFrame && shouldSkipFrame()) {
    ++skipped_;
    refinementsLeft_ = std::max<std::int64_t>(refinementsLeft_, 1);
    return;
  }
  ++encoded_;
  // pts is the queue clock scaled by 1,000,000: a now() of 12.5 gives 12,500,000.
  auto pts = static_cast<std::int64_t>(videoQueue_->now() * 1'000'000);
  encoder_->encode(picture, pts);
}

}  // namespace ombrel
