#include "shared/video_feed/receiver_base.h"
