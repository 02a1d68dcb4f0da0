/* Bitmaps of up to 2^31 bits in chunks of 2^26 bytes from the page pool:
 * the dense map's lbn bits, and the recount's pbn bits. */
#include "ftl/src/map/btu_trans.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"

static u64 chunk_bytes(u64 bytes, u32 i)
{
    const u64 rest = bytes - (u64)i * FMAP_BITMAP_CHUNK;
    return rest < FMAP_BITMAP_CHUNK ? rest : FMAP_BITMAP_CHUNK;
}

int alloc_map(struct btu_device *dev, u8 **chunks, u64 bytes)
{
    const u32 need = (u32)((bytes + FMAP_BITMAP_CHUNK - 1) / FMAP_BITMAP_CHUNK);
    if (bytes > FMAP_BITMAP_CHUNKS * FMAP_BITMAP_CHUNK) {
        PXM_ERR(dev->ctrl, "Not enough bitmaps available for allocation. (available: %u, required: %u)",
                FMAP_BITMAP_CHUNKS, need);
        return -ENOMEM;
    }
    for (u32 i = 0; i < need; i++) {
        chunks[i] = (u8 *)nemi_alloc_vmkp(chunk_bytes(bytes, i));
        if (!chunks[i]) {
            free_map(chunks, (u64)i * FMAP_BITMAP_CHUNK);
            return -ENOMEM;
        }
    }
    return 0;
}

void free_map(u8 **chunks, u64 bytes)
{
    for (u32 i = 0; i < FMAP_BITMAP_CHUNKS && (u64)i * FMAP_BITMAP_CHUNK < bytes; i++) {
        nemi_free_vmkp(chunks[i], chunk_bytes(bytes, i));
        chunks[i] = nullptr;
    }
}
