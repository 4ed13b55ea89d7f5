/* The smallest client of the library, in C: plays a recording file (start-code, QMAV, AVI or MP4)
 * to the decode callback, without a window, and prints how many pictures it got.
 *
 *   cc minimal_client.c $(pkg-config --cflags --libs orvanemodule) -o minimal_client
 *   ./minimal_client recording.mp4
 *
 * Exits 0 when every frame of the file's index came out as a picture. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include <OrvaneModule.h>

static atomic_int g_pictures;
static atomic_int g_ended;

/* Runs on the port's play thread for every decoded picture (and sound block, unless the stream
 * is set to video only). The data is valid only during the call. */
static void OnDecoded(int32_t port, const uint8_t* data, uint32_t length, const DecodeFrameInfo* info,
                      uint32_t playedFrames) {
    (void)port, (void)data, (void)length, (void)playedFrames;
    if (info->type == ORVANE_FRAME_TYPE_YV12) atomic_fetch_add(&g_pictures, 1);
}

/* Runs on a thread of the library once the whole file has been played. */
static void OnFileEnd(int32_t port, void* user) {
    (void)port, (void)user;
    atomic_store(&g_ended, 1);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s recording-file\n", argv[0]);
        return 2;
    }
    uint32_t port = 0;
    if (!ORVANE_GetPort(&port)) {
        fprintf(stderr, "no free port\n");
        return 1;
    }
    if (!ORVANE_OpenFile((int32_t)port, argv[1])) {
        fprintf(stderr, "cannot open %s (error %u)\n", argv[1], ORVANE_GetLastError((int32_t)port));
        ORVANE_FreePort((int32_t)port);
        return 1;
    }
    const uint32_t total = ORVANE_GetFileTotalFrames((int32_t)port);
    ORVANE_SetDecCallBack((int32_t)port, OnDecoded);
    ORVANE_SetDecCBStream((int32_t)port, 1); /* video only */
    ORVANE_SetFileEndCallBack((int32_t)port, OnFileEnd, NULL);
    if (!ORVANE_Play((int32_t)port, NULL)) { /* no window: pictures go to the callback only */
        fprintf(stderr, "cannot play\n");
        return 1;
    }
    for (int i = 0; i < 3; ++i)
        ORVANE_Fast((int32_t)port); /* file play is paced; three steps faster is 8x, every frame shown */
    const struct timespec tick = {0, 10 * 1000 * 1000};
    for (int waited = 0; !atomic_load(&g_ended) && waited < 6000; ++waited)
        nanosleep(&tick, NULL);
    ORVANE_Stop((int32_t)port);
    ORVANE_CloseFile((int32_t)port);
    ORVANE_FreePort((int32_t)port);
    const int pictures = atomic_load(&g_pictures);
    printf("%s: %d pictures of %u frames%s\n", argv[1], pictures, total, atomic_load(&g_ended) ? "" : " (no end)");
    return atomic_load(&g_ended) && total > 0 && (uint32_t)pictures == total ? 0 : 1;
}
