/*
 * Takes the window and the callback but never calls back.
 */
#include "BlockedClose.h"

class BlockedCloseWatch::Impl
{
};

BlockedCloseWatch::BlockedCloseWatch(QWidget&, std::function<void()>) { }

BlockedCloseWatch::~BlockedCloseWatch() = default;
