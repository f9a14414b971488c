/* Preloaded into a Qt program on X11 (xcb platform) to time its frames without
 * touching the program: Qt's xcb backing store hands every painted frame to the
 * X server with xcb_shm_put_image, so each call is a frame reaching the screen.
 * For each one, a line goes to $FRAME_PROBE_LOG:
 *   <CLOCK_REALTIME ns when the frame was handed over> <x> <y> <w> <h> <hash>
 * where hash is an FNV-1a hash of the whole window as the X server then shows
 * it, read back after the frame (so the read-back never delays the time
 * written). A script finds the first frame that already looks like the
 * window's final state by comparing hashes. With FRAME_PROBE_EXIT_AFTER_FIRST=1
 * the program exits after its first frame (to profile start-up alone). */
#include <dlfcn.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <xcb/xcb.h>

typedef uint32_t xcb_shm_seg_t;
typedef xcb_void_cookie_t (*put_image_fn)(xcb_connection_t*, xcb_drawable_t, xcb_gcontext_t, uint16_t, uint16_t,
                                          uint16_t, uint16_t, uint16_t, uint16_t, int16_t, int16_t, uint8_t, uint8_t,
                                          uint8_t, xcb_shm_seg_t, uint32_t);

namespace {

FILE* probe_log() {
    static FILE* log;
    static int opened;
    if (!opened) {
        opened = 1;
        const char* path = getenv("FRAME_PROBE_LOG");
        if (path && *path) log = fopen(path, "a");
    }
    return log;
}

uint64_t window_hash(xcb_connection_t* c, xcb_drawable_t drawable, uint16_t w, uint16_t h) {
    xcb_get_image_reply_t* reply =
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0, w, h, ~0u), nullptr);
    uint64_t hash = 1469598103934665603ull;
    if (!reply) return 0;
    const uint8_t* data = xcb_get_image_data(reply);
    const int length = xcb_get_image_data_length(reply);
    for (int i = 0; i < length; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    free(reply);
    return hash;
}

}  // namespace

extern "C" xcb_void_cookie_t xcb_shm_put_image(xcb_connection_t* c, xcb_drawable_t drawable, xcb_gcontext_t gc,
                                    uint16_t total_width, uint16_t total_height, uint16_t src_x, uint16_t src_y,
                                    uint16_t src_width, uint16_t src_height, int16_t dst_x, int16_t dst_y,
                                    uint8_t depth, uint8_t format, uint8_t send_event, xcb_shm_seg_t shmseg,
                                    uint32_t offset) {
    static put_image_fn real;
    if (!real) {
        // Qt's xcb plugin is loaded with dlopen and brings libxcb-shm into its
        // own scope, where RTLD_NEXT does not look: ask the library itself.
        void* library = dlopen("libxcb-shm.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!library) library = dlopen("libxcb-shm.so.0", RTLD_NOW);
        if (library) real = reinterpret_cast<put_image_fn>(dlsym(library, "xcb_shm_put_image"));
        if (!real) std::abort();
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    xcb_void_cookie_t cookie = real(c, drawable, gc, total_width, total_height, src_x, src_y, src_width, src_height,
                                    dst_x, dst_y, depth, format, send_event, shmseg, offset);
    FILE* log = probe_log();
    if (log) {
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, drawable), nullptr);
        const uint64_t hash = geometry ? window_hash(c, drawable, geometry->width, geometry->height) : 0;
        free(geometry);
        fprintf(log, "%lld %d %d %u %u %016llx\n", static_cast<long long>(now.tv_sec) * 1000000000ll + now.tv_nsec,
                dst_x, dst_y, src_width, src_height, static_cast<unsigned long long>(hash));
        fflush(log);
    }
    // For profiling start-up: everything up to the first frame, nothing after.
    if (const char* stop = getenv("FRAME_PROBE_EXIT_AFTER_FIRST"); stop && *stop == '1') std::exit(0);
    return cookie;
}
