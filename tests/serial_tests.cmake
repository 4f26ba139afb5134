# Read by ctest after the discovered tests: the tests that open thousands of
# connections or descriptors run alone, so that their load neither takes the
# ports other tests have just freed nor slows their timing, and theirs is
# not slowed either.
foreach(t
    RelayLoad.ConcurrentConnectionsCarryEveryByteIntact
    RelayLoad.UdpClientsGetTheirOwnEchoesInSequence
    RelayLoad.SwitchingRulesUnderLoadLeaksNothing
    RelayHostile.StalledPeersStayBoundedWhileOthersMoveData
    RelayHostile.DescriptorExhaustionRecoversWithoutSpinning
    RelayHostile.TheDescriptorReserveKeepsTheAdminApiReachable
    AdminHostile.AThousandSlowClientsKeepNeitherTheApiNorTheRelayWaiting
    UDPFlood.TenThousandSourcePortsAreSweptAway)
  set_tests_properties(${t} PROPERTIES RUN_SERIAL TRUE)
endforeach()
# These pin a loop and its peer to CPUs of their own and count how often the
# loop's poll catches the next message: a test running beside them on one of
# those CPUs makes them fail (a few runs in twenty with one busy loop there).
foreach(t
    LoopPollInLoop.PingPongAcrossTwoCpusKeepsPolling
    LoopPollInLoop.ALoopSharingItsCpuWithItsPeerStopsPolling)
  set_tests_properties(${t} PROPERTIES RUN_SERIAL TRUE)
endforeach()
