/*
 * Defines the one shared pointer to the picture being coded.
 */
#include "picture_stub.h"

StorablePicture *enc_picture;
