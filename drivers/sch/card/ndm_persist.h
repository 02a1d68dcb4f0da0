/* Writing the card's stored configuration image back to NOR. */
#pragma once

struct ndm_dev;

/* Writes dev's configuration image to NOR partition 7; 0 or a negative
 * errno, logged. */
int ndm_persist_vformat(struct ndm_dev *dev);
