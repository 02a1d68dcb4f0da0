/* Constants the module-controller firmware and the driver agree on. */
#pragma once

/* What a module controller presents in registers 0x8280 and 0x82C0 when it
 * runs firmware this driver understands. */
#define ZTC_WATERMARK_0 0x5EA1C0DEu
#define ZTC_WATERMARK_1 0xA11C0FFEu
