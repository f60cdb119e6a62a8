/*
 * LD_PRELOAD library for xdg-desktop-portal-wlr 0.7.0 on a compositor
 * without a GPU (headless sway with the pixman renderer).
 *
 * The backend refuses to start a cast unless the compositor announces a
 * linux_dmabuf format for each zwlr_screencopy_frame_v1, and a pixman
 * compositor only ever announces wl_shm buffers, so Start answers with
 * response code 2 ("unable to receive a valid format from wlr_screencopy").
 * This library wraps the frame listener: when a frame announced a wl_shm
 * buffer but no linux_dmabuf, it delivers a linux_dmabuf event with the same
 * format (as a DRM fourcc) and size just before buffer_done. The backend has
 * no DRM device, so it still hands PipeWire shared-memory buffers; only its
 * format check is satisfied.
 *
 * Built by desktop-harness at stack start and loaded into the backend only.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wayland-client-core.h>

/* zwlr_screencopy_frame_v1_listener, version 3, events in protocol order. */
struct frame_listener {
	void (*buffer)(void *data, struct wl_proxy *frame, uint32_t format,
		       uint32_t width, uint32_t height, uint32_t stride);
	void (*flags)(void *data, struct wl_proxy *frame, uint32_t flags);
	void (*ready)(void *data, struct wl_proxy *frame, uint32_t tv_sec_hi,
		      uint32_t tv_sec_lo, uint32_t tv_nsec);
	void (*failed)(void *data, struct wl_proxy *frame);
	void (*damage)(void *data, struct wl_proxy *frame, uint32_t x,
		       uint32_t y, uint32_t width, uint32_t height);
	void (*linux_dmabuf)(void *data, struct wl_proxy *frame,
			     uint32_t format, uint32_t width, uint32_t height);
	void (*buffer_done)(void *data, struct wl_proxy *frame);
};

struct frame_state {
	struct wl_proxy *frame; /* NULL: slot free */
	const struct frame_listener *inner;
	uint64_t age;
	int saw_shm;
	int saw_dmabuf;
	uint32_t shm_format;
	uint32_t width;
	uint32_t height;
};

/* The backend keeps one or two frames alive at a time; a slot whose frame
 * was destroyed without ready/failed is reclaimed as the oldest one. */
#define FRAME_SLOTS 16
static struct frame_state frames[FRAME_SLOTS];
static uint64_t frame_age;
static pthread_mutex_t frames_lock = PTHREAD_MUTEX_INITIALIZER;

static struct frame_state *find_frame(struct wl_proxy *frame)
{
	for (int i = 0; i < FRAME_SLOTS; i++)
		if (frames[i].frame == frame)
			return &frames[i];
	return NULL;
}

static struct frame_state *claim_frame(struct wl_proxy *frame)
{
	struct frame_state *slot = find_frame(frame);
	if (!slot) {
		slot = &frames[0];
		for (int i = 0; i < FRAME_SLOTS; i++) {
			if (!frames[i].frame) {
				slot = &frames[i];
				break;
			}
			if (frames[i].age < slot->age)
				slot = &frames[i];
		}
	}
	memset(slot, 0, sizeof(*slot));
	slot->frame = frame;
	slot->age = ++frame_age;
	return slot;
}

/* Copies the frame's state out under the lock; release also frees the slot. */
static int take_frame(struct wl_proxy *frame, struct frame_state *out, int release)
{
	pthread_mutex_lock(&frames_lock);
	struct frame_state *slot = find_frame(frame);
	if (slot) {
		*out = *slot;
		if (release)
			slot->frame = NULL;
	}
	pthread_mutex_unlock(&frames_lock);
	return slot != NULL;
}

static uint32_t drm_fourcc_of_shm(uint32_t shm_format)
{
	/* wl_shm argb8888 and xrgb8888 are 0 and 1; every other wl_shm code
	 * already is the DRM fourcc. */
	if (shm_format == 0)
		return 'A' | 'R' << 8 | '2' << 16 | (uint32_t)'4' << 24;
	if (shm_format == 1)
		return 'X' | 'R' << 8 | '2' << 16 | (uint32_t)'4' << 24;
	return shm_format;
}

static void on_buffer(void *data, struct wl_proxy *frame, uint32_t format,
		      uint32_t width, uint32_t height, uint32_t stride)
{
	const struct frame_listener *inner = NULL;
	pthread_mutex_lock(&frames_lock);
	struct frame_state *slot = find_frame(frame);
	if (slot) {
		slot->saw_shm = 1;
		slot->shm_format = format;
		slot->width = width;
		slot->height = height;
		inner = slot->inner;
	}
	pthread_mutex_unlock(&frames_lock);
	if (inner && inner->buffer)
		inner->buffer(data, frame, format, width, height, stride);
}

static void on_flags(void *data, struct wl_proxy *frame, uint32_t flags)
{
	struct frame_state s;
	if (take_frame(frame, &s, 0) && s.inner->flags)
		s.inner->flags(data, frame, flags);
}

static void on_ready(void *data, struct wl_proxy *frame, uint32_t tv_sec_hi,
		     uint32_t tv_sec_lo, uint32_t tv_nsec)
{
	struct frame_state s;
	if (take_frame(frame, &s, 1) && s.inner->ready)
		s.inner->ready(data, frame, tv_sec_hi, tv_sec_lo, tv_nsec);
}

static void on_failed(void *data, struct wl_proxy *frame)
{
	struct frame_state s;
	if (take_frame(frame, &s, 1) && s.inner->failed)
		s.inner->failed(data, frame);
}

static void on_damage(void *data, struct wl_proxy *frame, uint32_t x,
		      uint32_t y, uint32_t width, uint32_t height)
{
	struct frame_state s;
	if (take_frame(frame, &s, 0) && s.inner->damage)
		s.inner->damage(data, frame, x, y, width, height);
}

static void on_linux_dmabuf(void *data, struct wl_proxy *frame,
			    uint32_t format, uint32_t width, uint32_t height)
{
	const struct frame_listener *inner = NULL;
	pthread_mutex_lock(&frames_lock);
	struct frame_state *slot = find_frame(frame);
	if (slot) {
		slot->saw_dmabuf = 1;
		inner = slot->inner;
	}
	pthread_mutex_unlock(&frames_lock);
	if (inner && inner->linux_dmabuf)
		inner->linux_dmabuf(data, frame, format, width, height);
}

static void on_buffer_done(void *data, struct wl_proxy *frame)
{
	struct frame_state s;
	if (!take_frame(frame, &s, 0))
		return;
	if (s.saw_shm && !s.saw_dmabuf && s.inner->linux_dmabuf)
		s.inner->linux_dmabuf(data, frame, drm_fourcc_of_shm(s.shm_format),
				      s.width, s.height);
	if (s.inner->buffer_done)
		s.inner->buffer_done(data, frame);
}

static const struct frame_listener wrapped_listener = {
	.buffer = on_buffer,
	.flags = on_flags,
	.ready = on_ready,
	.failed = on_failed,
	.damage = on_damage,
	.linux_dmabuf = on_linux_dmabuf,
	.buffer_done = on_buffer_done,
};

typedef int (*add_listener_fn)(struct wl_proxy *, void (**)(void), void *);

int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void),
			  void *data)
{
	static add_listener_fn real_add_listener;
	if (!real_add_listener)
		real_add_listener = (add_listener_fn)dlsym(RTLD_NEXT, "wl_proxy_add_listener");
	if (!real_add_listener) {
		fprintf(stderr, "screencopy-dmabuf-preload: wl_proxy_add_listener not found\n");
		return -1;
	}

	const char *cls = wl_proxy_get_class(proxy);
	if (!cls || strcmp(cls, "zwlr_screencopy_frame_v1") != 0)
		return real_add_listener(proxy, implementation, data);

	pthread_mutex_lock(&frames_lock);
	claim_frame(proxy)->inner = (const struct frame_listener *)implementation;
	pthread_mutex_unlock(&frames_lock);
	return real_add_listener(proxy, (void (**)(void))&wrapped_listener, data);
}
