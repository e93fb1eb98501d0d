#include "shared/video_feed/feed_widget.h"
