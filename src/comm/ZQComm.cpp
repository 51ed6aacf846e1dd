#include "comm/ZQComm.h"

#include <cstring>

CZQComm::CZQComm(CZQLog* pLog) : m_log(pLog) { std::memset(&m_deviceDesc, 0, sizeof(m_deviceDesc)); }
