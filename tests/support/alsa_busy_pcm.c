/* An ALSA device type for the sound-output tests: a device that another program holds. Its
 * first open (a sink's check that the device exists) gets ALSA's null device, as a free device
 * would; every later open is refused with EBUSY when it asks not to wait, and otherwise waits,
 * as a kernel device does, until the file VQ_ALSA_BUSY_RELEASE names exists (the other program
 * has let go; a minute at most), and is then refused too. Loaded by alsa-lib through a
 * configuration that names this library (tests/audio/sound_output_test.cpp). */
#include <alsa/asoundlib.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static int g_opens;

int _snd_pcm_vqbusy_open(snd_pcm_t** pcmp, const char* name, snd_config_t* root, snd_config_t* conf,
                         snd_pcm_stream_t stream, int mode) {
  (void)name;
  (void)root;
  (void)conf;
  if (g_opens++ == 0) return snd_pcm_open(pcmp, "null", stream, mode);
  if (mode & SND_PCM_NONBLOCK) return -EBUSY;
  const char* release = getenv("VQ_ALSA_BUSY_RELEASE");
  for (int waited = 0; release != NULL && access(release, F_OK) != 0 && waited < 6000; ++waited) usleep(10000);
  return -EBUSY;
}
SND_DLSYM_BUILD_VERSION(_snd_pcm_vqbusy_open, SND_PCM_DLSYM_VERSION);
