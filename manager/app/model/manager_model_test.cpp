#include <QTest>

#include "manager_model.hpp"

class ManagerModelTest : public QObject {
  Q_OBJECT
 private slots:
  void builds() {}
};

QTEST_GUILESS_MAIN(ManagerModelTest)
#include "manager_model_test.moc"
