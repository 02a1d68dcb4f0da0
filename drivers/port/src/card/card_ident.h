/* The card's identity as the port hands it up: the serial text first, so
 * that a pointer to the record reads as the serial, then the OEM strings. */
#pragma once

struct card_ident {
    char serial[17];
    char vendor[9];
    char product[17];
    char revision[9];
    char marketing_name[33];
};
