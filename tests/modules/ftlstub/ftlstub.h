/* The test FTL stand-in: the drive submodule 'D' of ztcv2_ftlstub. */
#pragma once

int pxm_module_init(void);
void pxm_module_exit(void);

struct ndm_zone;
struct wl_ctx_type;

/* The FTL's words of the stand-in (ftlstub_ftl.cpp); callers hold the
 * stand-in's I/O mutex. */
int ftlstub_ftl_zone_up(struct ndm_zone *zone, unsigned gw, unsigned pos);
void ftlstub_ftl_zone_down(struct ndm_zone *zone, unsigned gw, unsigned pos);
int ftlstub_ftl_cmd(char *text, struct ndm_zone *(*find)(long long));
/* The header words on a mounted zone: seg, refresh, sbrewrite, segh. */
int ftlstub_seg_cmd(char *text, struct ndm_zone *(*find)(long long));
/* The mounted instance's dirty mode (0 or 1), -1 with no instance. */
int ftlstub_ftl_dirty(struct ndm_zone *zone);
/* The mounted FTL object of a zone at its position, or null. */
struct btu_device *ftlstub_ftl_dev(struct ndm_zone *zone, long long pos);
/* "alt POS [OFFSET] [relocate_wb=RC]" on a mounted instance. */
int ftlstub_alt_cmd(char *text, struct ndm_zone *(*find)(long long));
/* The space layer's words (ftlstub_fseg.cpp). */
int ftlstub_fseg_cmd(char *text, struct ndm_zone *(*find)(long long));
/* Block allocation's words (ftlstub_alloc.cpp): alloc, commit, put, deact. */
int ftlstub_alloc_cmd(char *text, struct ndm_zone *(*find)(long long));
/* A whole word as a number (0x taken); false for anything else. */
bool ftlstub_num(const char *w, unsigned long long *v);
/* From the stand-in proper: a line of the command's result. */
void ftlstub_result_add(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Type 5: the stand-in's own contexts go before an FTL instance starts,
 * which makes its own, and come back once the instance is gone. */
int ftlstub_wl_hand_over(struct ndm_zone *zone);
int ftlstub_wl_take_back(struct ndm_zone *zone);
/* The reverse-map words (ftlstub_rmap.cpp). */
int ftlstub_rmap_cmd(char *text, struct ndm_zone *(*find)(long long));
/* The journalled map words (ftlstub_map.cpp), and the end of an instance's
 * streams before its log stops. */
int ftlstub_map_cmd(char *text, struct ndm_zone *(*find)(long long));
void ftlstub_map_stop(struct btu_device *dev);
/* An instance whose stop dumps no data nodes: the map or alloc words took
 * blocks without writing them (a later write into those segments would come
 * out of order), or the rmap words told the reverse map what the forward
 * map does not hold (the next mount must rebuild from it). */
extern struct btu_device *ftlstub_no_dump;
/* The data words (ftlstub_io.cpp), and the end of an instance's streams. */
int ftlstub_io_cmd(char *text, struct ndm_zone *(*find)(long long));
void ftlstub_io_stop(struct btu_device *dev);
/* The data words' block path for the stand-in's other users. A block's
 * 4096 bytes read back from where the layout put them. */
int ftlstub_io_read_block(struct btu_device *dev, unsigned pbn, unsigned char *blk);
/* Blocks of one allocation (n at most ftlstub_io_run_blocks): copies of
 * blks written to fresh GC blocks, pbns[i] block i's; *got of them fit,
 * the rest of the allocation went back; *nrec as write_run counts it. */
unsigned ftlstub_io_run_blocks(struct btu_device *dev);
int ftlstub_io_write_copies(struct btu_device *dev, unsigned char *const *blks, unsigned n, unsigned *pbns,
                            unsigned *got, unsigned *nrec);
/* The bad sub-channel words and the bad-block handler's least form
 * (ftlstub_bbh.cpp). "schan POS DU COL" reports lane COL of DU bad. */
int ftlstub_schan_cmd(char *text, struct ndm_zone *(*find)(long long));
/* The scheduler's report for a mounted instance: -19 with none. */
int ftlstub_schan_report(struct btu_device *dev, unsigned du, unsigned lane);
/* Set on every mount, once the basic stage is up. */
void ftlstub_bbh_attach(struct btu_device *dev);
/* The data words' DPP pool on flash type 5: made once the full stage is
 * up, freed once its shutdown released what the word-line cache held. */
int ftlstub_io_start(struct btu_device *dev);
void ftlstub_io_end(struct btu_device *dev);
